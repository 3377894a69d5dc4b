"""Python text to the library's three kinds of string argument.

- UTF-16 (the W exports): encoded here, in the machine's byte order, into
  16-bit units; ctypes' c_wchar is 4 bytes on Linux and is never used.
- narrow text the library converts to UTF-8 (form contents, JSON bodies, the
  URL of a download task): encoded in the process's narrow character set,
  as the library decodes it (the LC_CTYPE locale on POSIX, where the C
  locale counts as UTF-8; the ANSI code page on Windows). A character that
  set cannot hold raises UnicodeEncodeError: no stand-in is ever sent.
- bytes passed through unchanged (URLs of the one-shot calls, field names,
  header lines): UTF-8.
"""

from __future__ import annotations

import ctypes
import locale
import os
import sys
from typing import Union

from ._native import c_char16_p

_UTF16 = "utf-16-le" if sys.byteorder == "little" else "utf-16-be"
# Code sets the library reads as UTF-8 (codepage.cpp's list).
_UTF8_CODESETS = {"UTF-8", "utf8", "ANSI_X3.4-1968", "ASCII"}


def utf16(text: str) -> "ctypes.Array[ctypes.c_uint16]":
    """A zero-terminated array of UTF-16 code units holding `text`.

    A lone surrogate (a str made from undecodable bytes) raises
    UnicodeEncodeError instead of becoming another character.
    """
    # Windows file names may hold lone surrogates, which wchar_t carries.
    errors = "surrogatepass" if sys.platform == "win32" else "strict"
    data = text.encode(_UTF16, errors) + b"\0\0"
    return (ctypes.c_uint16 * (len(data) // 2)).from_buffer_copy(data)


def utf16_pointer(array: "ctypes.Array[ctypes.c_uint16]") -> "ctypes._Pointer[ctypes.c_uint16]":
    return ctypes.cast(array, c_char16_p)


def narrow_encoding() -> str:
    """The codec of the library's narrow character set, read now (it follows the locale)."""
    if sys.platform == "win32":
        return "mbcs"
    codeset = locale.nl_langinfo(locale.CODESET)
    if not codeset or codeset in _UTF8_CODESETS:
        return "utf-8"
    return codeset


def narrow(text: str) -> bytes:
    """Text the library converts from the narrow character set to UTF-8."""
    if "\0" in text:
        raise ValueError("text holds a zero character")
    encoding = narrow_encoding()
    if encoding == "mbcs":
        # mbcs never fails by itself: it maps what the code page lacks to '?'.
        data = text.encode("mbcs", "strict")
        if data.decode("mbcs") != text:
            raise UnicodeEncodeError("mbcs", text, 0, len(text), "not in the ANSI code page")
        return data
    return text.encode(encoding)


def raw(text: Union[str, bytes]) -> bytes:
    """Text the library passes on unchanged: UTF-8 for str, bytes as given."""
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    if b"\0" in data:
        raise ValueError("text holds a zero byte")
    return data


def native_path(path: "Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]") -> bytes:
    """A path as the host's bytes (narrow exports that do not convert paths).

    POSIX: the file system's bytes. Windows: the ANSI code page, which the
    narrow exports' file functions take (os.fsencode would give UTF-8).
    """
    if sys.platform == "win32":
        return narrow(os.fsdecode(path))
    data = os.fsencode(path)
    if b"\0" in data:
        raise ValueError("path holds a zero byte")
    return data


def wide_path_or_none(path: "Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]") -> Union[str, None]:
    """The path as text for a W export, or None when only bytes can name it.

    On POSIX a bytes path, or a str holding bytes the file system encoding
    could not decode, names the file exactly only through a narrow export.
    On Windows every path goes wide (the narrow exports take the ANSI code
    page, which cannot hold every name).
    """
    path = os.fspath(path)
    if isinstance(path, bytes):
        if sys.platform == "win32":
            return os.fsdecode(path)
        return None
    if "\0" in path:
        raise ValueError("path holds a zero character")
    if sys.platform == "win32":
        return path
    try:
        path.encode(_UTF16)
    except UnicodeEncodeError:
        return None
    return path


def decode_trace(line: bytes) -> str:
    """A trace line as text: the Windows build writes GBK, the others UTF-8."""
    return line.decode("gbk" if sys.platform == "win32" else "utf-8", "replace")
