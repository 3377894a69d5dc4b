"""The shared library: where it is found, and the prototypes of its exports.

Everything here mirrors include/dravok.h. Exports added after 1.0.0 are
looked up one by one, so that the package still works (with less detail)
against an older library that lacks them.
"""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from pathlib import Path
from typing import Optional, Union

ENVIRONMENT_VARIABLE = "DRAVOK_LIBRARY"

# File names of the library, most specific first.
if sys.platform == "win32":
    _FILE_NAMES = ("DRAVOK.dll",)
elif sys.platform == "darwin":
    _FILE_NAMES = ("libdravok.1.dylib", "libdravok.dylib")
else:
    _FILE_NAMES = ("libdravok.so.1", "libdravok.so")

OUTCOME_TEXT_BYTES = 256
MAX_CONNECTIONS = 5

c_int_p = ctypes.POINTER(ctypes.c_int)
# DRAVOK_WCHAR is a UTF-16 code unit on every platform (char16_t on POSIX,
# wchar_t on Windows); ctypes' c_wchar is 4 bytes on Linux, so it is never used.
c_char16_p = ctypes.POINTER(ctypes.c_uint16)


class DownloadParams(ctypes.Structure):
    _fields_ = [
        ("url", ctypes.c_char_p),
        ("savePath", ctypes.c_char_p),
        ("threadCount", ctypes.c_int32),
    ]


class DownloadParamsW(ctypes.Structure):
    _fields_ = [
        ("url", c_char16_p),
        ("savePath", c_char16_p),
        ("threadCount", ctypes.c_int32),
    ]


class DownloadInfo(ctypes.Structure):
    # The header aligns the record to 8 bytes; ctypes' natural layout gives
    # the same offsets (48 bytes on 32-bit targets, 56 on 64-bit ones).
    _fields_ = [
        ("task", ctypes.c_void_p),
        ("status", ctypes.c_int32),
        ("errorCode", ctypes.c_int32),
        ("reserved", ctypes.c_int32),
        ("percent", ctypes.c_double),
        ("speed", ctypes.c_int64),
        ("downloaded", ctypes.c_int64),
        ("total", ctypes.c_int64),
    ]


class CURLOutcome(ctypes.Structure):
    # Same size and layout on every target: 268 bytes.
    _fields_ = [
        ("reason", ctypes.c_int),
        ("curlCode", ctypes.c_int),
        ("httpStatus", ctypes.c_int),
        ("text", ctypes.c_char * OUTCOME_TEXT_BYTES),
    ]


class DownloadStateInfo(ctypes.Structure):
    # 40 bytes on every target (8-byte aligned).
    _fields_ = [
        ("total", ctypes.c_int64),
        ("keptBytes", ctypes.c_int64),
        ("place", ctypes.c_int32),
        ("keptSegments", ctypes.c_int32),
        ("validated", ctypes.c_int32),
        ("ranges", ctypes.c_int32),
        ("matchesTarget", ctypes.c_int32),
        ("reserved", ctypes.c_int32),
    ]


class DownloadRunInfo(ctypes.Structure):
    # 24 bytes on every target (8-byte aligned).
    _fields_ = [
        ("keptBytes", ctypes.c_int64),
        ("continuedRanges", ctypes.c_int32),
        ("stateDropped", ctypes.c_int32),
        ("rangesRunning", ctypes.c_int32),
        ("serverRanges", ctypes.c_int32),
    ]


# The callback types use the C calling convention, as DRAVOK_CALL does on
# every target (also __cdecl on 32-bit Windows).
ProgressCallback = ctypes.CFUNCTYPE(None, ctypes.POINTER(DownloadInfo))
TraceHandler = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p)
# The data pointer stays an address: the sink copies exactly `length` bytes.
DownloadSink = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p)

_V = ctypes.c_void_p
_PROTOTYPES = {
    # name: (result type, argument types)
    "CURL_Init": (ctypes.c_int, ()),
    "CURL_Free": (None, ()),
    "CURL_FreeBuffer": (None, (_V,)),
    "CURL_SetTraceHandler": (None, (TraceHandler, _V)),
    # Result buffers are kept as addresses (not c_char_p, which would copy
    # the text up to its first zero byte and lose the pointer to free).
    "CURL_GetWebContent": (_V, (ctypes.c_char_p, c_int_p)),
    "CURL_GetWebFile": (ctypes.c_int, (ctypes.c_char_p, ctypes.c_char_p)),
    "CURL_GetWebFileW": (ctypes.c_int, (c_char16_p, c_char16_p)),
    "CURL_GetFileSize": (ctypes.c_int64, (ctypes.c_char_p,)),
    "CURL_GetWebHeadInfo": (_V, (ctypes.c_char_p, c_int_p)),
    "CURL_CreatePostForm": (_V, ()),
    "CURL_AddPostForm": (ctypes.c_int, (_V, ctypes.c_char_p, ctypes.c_char_p)),
    "CURL_AddPostFile": (ctypes.c_int, (_V, ctypes.c_char_p, ctypes.c_char_p)),
    "CURL_FreeForm": (None, (_V,)),
    "CURL_Post": (_V, (ctypes.c_char_p, _V, c_int_p)),
    "CURL_PostData": (_V, (ctypes.c_char_p, ctypes.c_char_p, c_int_p)),
    "CURL_PostDataWithHeader": (_V, (ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, c_int_p)),
    "CURLDownload_Create": (_V, (ctypes.POINTER(DownloadParams), ProgressCallback)),
    "CURLDownload_CreateW": (_V, (ctypes.POINTER(DownloadParamsW), ProgressCallback)),
    "CURLDownload_Download": (ctypes.c_int, (_V,)),
    "CURLDownload_StartDownloadMTR": (ctypes.c_int, (_V,)),
    "CURLDownload_GetDownloadInfo": (None, (_V, ctypes.POINTER(DownloadInfo))),
    "CURLDownload_GetDownloadPercent": (ctypes.c_double, (_V,)),
    "CURLDownload_SetUseBreakpoint": (None, (_V, ctypes.c_int)),
    "CURLDownload_Pause": (ctypes.c_int, (_V,)),
    "CURLDownload_Stop": (None, (_V,)),
    "CURLDownload_Close": (None, (_V,)),
}
# Added in 1.1.0: absent from a 1.0 library, each then None.
_OPTIONAL_PROTOTYPES = {
    "CURLDownload_SetKeepSegments": (None, (_V, ctypes.c_int)),
    "CURL_GetLastOutcome": (ctypes.c_int, (ctypes.POINTER(CURLOutcome),)),
    "CURLDownload_GetOutcome": (ctypes.c_int, (_V, ctypes.POINTER(CURLOutcome))),
    "CURLDownload_GetStateInfo": (ctypes.c_int, (_V, ctypes.POINTER(DownloadStateInfo))),
    "CURLDownload_SetStrictResume": (None, (_V, ctypes.c_int)),
    "CURLDownload_SetAdaptiveRanges": (None, (_V, ctypes.c_int)),
    "CURLDownload_AddHeader": (ctypes.c_int, (_V, ctypes.c_char_p)),
    "CURLDownload_SetSpeedLimit": (None, (_V, ctypes.c_int64)),
    "CURLDownload_SetSink": (ctypes.c_int, (_V, DownloadSink, _V)),
    "CURLDownload_SetTimeLimit": (None, (_V, ctypes.c_int32)),
    "CURLDownload_GetRunInfo": (ctypes.c_int, (_V, ctypes.POINTER(DownloadRunInfo))),
    # A result buffer (freed with CURL_FreeBuffer), as CURL_GetWebHeadInfo's.
    "CURLDownload_GetProbeHeaders": (_V, (_V, c_int_p)),
}


class LibraryNotFoundError(OSError):
    """The shared library could not be found or loaded, or is not DRAVOK's."""


class Library:
    """One loaded copy of the library, its exports bound with their types."""

    def __init__(self, path: str) -> None:
        try:
            self.dll = ctypes.CDLL(path)
        except OSError as error:
            raise LibraryNotFoundError(f"cannot load {path}: {error}") from error
        self.path = path
        for name, (restype, argtypes) in _PROTOTYPES.items():
            try:
                function = getattr(self.dll, name)
            except AttributeError as error:
                raise LibraryNotFoundError(f"{path} does not export {name}") from error
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)
        for name, (restype, argtypes) in _OPTIONAL_PROTOTYPES.items():
            function = getattr(self.dll, name, None)
            if function is not None:
                function.restype = restype
                function.argtypes = argtypes
            setattr(self, name, function)
        self._init_lock = threading.Lock()
        self._initialised = False

    def ensure_initialised(self) -> None:
        """CURL_Init once, before the first call that transfers data.

        CURL_Free is never called: libcurl's binding is one per process,
        and another user of the library in this process may still need it.
        """
        if self._initialised:
            return
        with self._init_lock:
            if self._initialised:
                return
            if not self.CURL_Init():
                raise LibraryNotFoundError(
                    f"{self.path} could not load or initialise libcurl (libcurl.so.4 / libcurl.dll)"
                )
            self._initialised = True


_lock = threading.Lock()
_library: Optional[Library] = None

PathLike = Union[str, "os.PathLike[str]"]


def _candidates() -> list[str]:
    here = Path(__file__).resolve().parent
    found = [str(here / name) for name in _FILE_NAMES if (here / name).exists()]
    # Then the loader's own search (an installed library).
    return found + list(_FILE_NAMES)


def load(path: Optional[PathLike] = None) -> Library:
    """Loads the library (once per process) and returns it.

    Looked for, in this order: `path`; the file named by the environment
    variable DRAVOK_LIBRARY; a copy beside this package; the system
    loader's search (an installed libdravok.so.1 or DRAVOK.dll). A second
    call with another path than the loaded one is refused.
    """
    global _library
    with _lock:
        wanted = os.fspath(path) if path is not None else os.environ.get(ENVIRONMENT_VARIABLE) or None
        if _library is not None:
            if wanted is not None and os.path.realpath(wanted) != os.path.realpath(_library.path):
                raise LibraryNotFoundError(
                    f"the library is already loaded from {_library.path}, not {wanted}"
                )
            return _library
        if wanted is not None:
            _library = Library(wanted)
            return _library
        errors = []
        for candidate in _candidates():
            try:
                _library = Library(candidate)
                return _library
            except LibraryNotFoundError as error:
                errors.append(str(error))
        raise LibraryNotFoundError(
            "the DRAVOK library was not found; set "
            f"{ENVIRONMENT_VARIABLE} to its path or call dravok.load(path):\n  " + "\n  ".join(errors)
        )


def library() -> Library:
    """The loaded library, loading it on first use, with libcurl initialised."""
    lib = _library if _library is not None else load()
    lib.ensure_initialised()
    return lib


def loaded() -> Optional[Library]:
    return _library
