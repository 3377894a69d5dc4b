"""The one-shot calls and the posts: each runs on the calling thread.

The flat calls treat an HTTP error status as an answer; here it raises
HTTPError (with the status and the body), as Python users expect. The
reason of a failure is this thread's last outcome (CURL_GetLastOutcome),
read right after the call on the same thread.
"""

from __future__ import annotations

import ctypes
import json
import os
from typing import Any, Iterable, Mapping, Optional, Tuple, Union

from . import _native, _text
from ._outcome import DravokError, HTTPError, Outcome, Reason

StrPath = Union[str, "os.PathLike[str]"]
Fields = Union[Mapping[str, str], Iterable[Tuple[str, str]]]
Files = Union[Mapping[str, StrPath], Iterable[Tuple[str, StrPath]]]

_NO_OUTCOME = (
    "failed; this library reports no reason (older than 1.1.0): see the trace "
    "(dravok.set_trace_handler)"
)


def _last_outcome(lib: _native.Library) -> Optional[Outcome]:
    if lib.CURL_GetLastOutcome is None:
        return None
    record = _native.CURLOutcome()
    lib.CURL_GetLastOutcome(ctypes.byref(record))
    return Outcome.from_record(record)


def _unknown() -> Outcome:
    return Outcome(Reason.UNKNOWN, 0, 0, _NO_OUTCOME)


def _take_buffer(lib: _native.Library, address: Optional[int], length: int) -> bytes:
    """The result buffer's bytes, the buffer given back to the library."""
    if not address:
        return b""
    try:
        return ctypes.string_at(address, max(length, 0))
    finally:
        lib.CURL_FreeBuffer(address)


def _check(
    outcome: Optional[Outcome],
    failed: bool,
    action: str,
    body: Optional[bytes] = None,
    status_raises: bool = True,
) -> None:
    """Raises for this call's outcome: an error status, or a failure."""
    if outcome is None:
        if failed:
            raise DravokError(_unknown(), action)
        return
    if status_raises and outcome.http_status >= 400:
        raise HTTPError(outcome, action, body)
    if failed or (outcome.reason != Reason.NONE and outcome.reason != Reason.HTTP_STATUS):
        raise DravokError(outcome, action)


def get(url: str) -> bytes:
    """GETs `url` and returns the body (b"" for an empty one).

    Raises HTTPError for a status of 400 or above (`status`, `body`), and
    DravokError when the transfer failed.
    """
    lib = _native.library()
    length = ctypes.c_int(0)
    if lib.CURL_GetLastOutcome is None:
        # Without outcomes a null page is a failure or an empty body; the
        # GET of a post without a form returns a buffer for an empty one.
        address = lib.CURL_Post(_text.raw(url), None, ctypes.byref(length))
        body = _take_buffer(lib, address, length.value)
        _check(None, not address, "get")
        return body
    address = lib.CURL_GetWebContent(_text.raw(url), ctypes.byref(length))
    body = _take_buffer(lib, address, length.value)
    outcome = _last_outcome(lib)
    _check(outcome, False, "get", body)
    return body


def get_file(url: str, path: "Union[StrPath, bytes, os.PathLike[bytes]]") -> None:
    """GETs `url` into the file at `path` (created, or emptied first).

    Raises HTTPError for an error status (the file then holds the error
    page), DravokError when the file could not be made or the transfer
    failed (the file keeps what arrived).
    """
    lib = _native.library()
    wide = _text.wide_path_or_none(path)
    if wide is not None:
        url16, path16 = _text.utf16(url), _text.utf16(wide)
        ran = lib.CURL_GetWebFileW(_text.utf16_pointer(url16), _text.utf16_pointer(path16))
    else:
        ran = lib.CURL_GetWebFile(_text.narrow(url), _text.native_path(path))
    _check(_last_outcome(lib), not ran, "get_file")


def file_size(url: str) -> Optional[int]:
    """The length the server states for `url`: bytes, or None when it states none.

    Raises HTTPError when the server answers with an error status (whose
    page's length the flat call would return), DravokError on failure.
    With a library older than 1.1.0, 0 may also mean that no size came.
    """
    lib = _native.library()
    size = lib.CURL_GetFileSize(_text.raw(url))
    outcome = _last_outcome(lib)
    _check(outcome, False, "file_size")
    return None if size < 0 else size


def headers(url: str) -> str:
    """The response headers of `url`, every block after redirects, as sent.

    The text keeps every byte (ISO-8859-1) and each line's CRLF. An error
    status is no failure here: its status line is the answer.
    """
    lib = _native.library()
    length = ctypes.c_int(0)
    address = lib.CURL_GetWebHeadInfo(_text.raw(url), ctypes.byref(length))
    data = _take_buffer(lib, address, length.value)
    _check(_last_outcome(lib), not address, "headers", status_raises=False)
    return data.decode("iso-8859-1")


def _pairs(items: Any) -> list:
    if items is None:
        return []
    if isinstance(items, Mapping):
        return list(items.items())
    return list(items)


def post(url: str, fields: Optional[Fields] = None, files: Optional[Files] = None) -> bytes:
    """POSTs a multipart form of text `fields` and `files` to `url`; returns the body.

    Both are mappings or sequences of (name, value) pairs (a name may
    repeat). A file is read when the form is sent; one that cannot be read
    fails the post. Raises HTTPError for an error status, DravokError on
    failure, ValueError for a field the form refuses or an empty form.
    """
    field_pairs, file_pairs = _pairs(fields), _pairs(files)
    if not field_pairs and not file_pairs:
        raise ValueError("a form needs at least one field or file")
    lib = _native.library()
    form = lib.CURL_CreatePostForm()
    if not form:
        raise MemoryError("the library could not make a form")
    try:
        for name, value in field_pairs:
            if not lib.CURL_AddPostForm(form, _text.raw(name), _text.narrow(value)):
                raise ValueError(f"the form refused the field {name!r}")
        for name, path in file_pairs:
            if not lib.CURL_AddPostFile(form, _text.raw(name), _text.native_path(path)):
                raise ValueError(f"the form refused the file field {name!r}")
        length = ctypes.c_int(0)
        address = lib.CURL_Post(_text.raw(url), form, ctypes.byref(length))
        body = _take_buffer(lib, address, length.value)
        _check(_last_outcome(lib), not address, "post", body)
        return body
    finally:
        lib.CURL_FreeForm(form)


def post_data(url: str, data: Union[str, bytes, None], header: Optional[str] = None) -> bytes:
    """POSTs `data` as application/json;charset=UTF-8; returns the response body.

    A str is sent as UTF-8; bytes are taken as text in the process's narrow
    character set (UTF-8 under a UTF-8 or the C locale). `header` is one
    extra header line, "Name: value". Raises HTTPError for an error status,
    DravokError on failure.
    """
    lib = _native.library()
    if data is None:
        body_arg: Optional[bytes] = None
    elif isinstance(data, str):
        body_arg = _text.narrow(data)
    else:
        body_arg = _text.raw(data)
    length = ctypes.c_int(0)
    if header is None:
        address = lib.CURL_PostData(_text.raw(url), body_arg, ctypes.byref(length))
    else:
        address = lib.CURL_PostDataWithHeader(
            _text.raw(url), _text.raw(header), body_arg, ctypes.byref(length)
        )
    body = _take_buffer(lib, address, length.value)
    _check(_last_outcome(lib), not address, "post_data", body)
    return body


def post_json(url: str, value: Any, header: Optional[str] = None) -> bytes:
    """POSTs `value` encoded as JSON (ASCII, so any locale carries it); returns the body."""
    return post_data(url, json.dumps(value), header)
