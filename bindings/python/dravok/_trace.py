"""The library's trace lines, delivered to a Python callable.

The handler runs on whatever thread of the library traces, several at once
during a segmented download, under the GIL that ctypes takes for it. It
must not call into the library. An exception it raises is written to
standard error and goes no further.
"""

from __future__ import annotations

import sys
import threading
import traceback
from typing import Callable, Optional

from . import _native, _text

TraceCallable = Callable[[str], None]

# The handler's ctypes object stays here as long as the library may call it.
# A replaced one is kept too: a line traced on another thread at the moment
# of the swap may still be running through it.
_lock = threading.Lock()
_current: Optional[object] = None
_current_handler: Optional[TraceCallable] = None
_retired: list = []


def _trampoline(handler: TraceCallable) -> object:
    def on_line(line: Optional[bytes], _context: Optional[int]) -> None:
        try:
            handler(_text.decode_trace(line or b""))
        except BaseException:  # noqa: B902 - nothing may reach the library
            try:
                sys.stderr.write("dravok: the trace handler raised:\n")
                traceback.print_exc()
            except BaseException:  # noqa: B902
                pass

    return _native.TraceHandler(on_line)


def set_trace_handler(handler: Optional[TraceCallable]) -> None:
    """Sends every trace line (text, Chinese, without line end) to `handler`.

    None detaches it. Set it while no other call of the library runs
    (typically first). Without a handler, lines go nowhere on POSIX unless
    the environment variable DRAVOK_TRACE=stderr sends them to standard
    error.
    """
    global _current, _current_handler
    if handler is not None and not callable(handler):
        raise TypeError("handler must be callable or None")
    lib = _native.loaded() or _native.load()
    with _lock:
        # A null function pointer detaches (ctypes takes no None for it).
        callback = _trampoline(handler) if handler is not None else _native.TraceHandler()
        lib.CURL_SetTraceHandler(callback, None)
        if _current is not None:
            _retired.append(_current)
        _current, _current_handler = (callback, handler) if handler is not None else (None, None)


def trace_handler() -> Optional[TraceCallable]:
    """The handler set by set_trace_handler, or None."""
    return _current_handler


def detach() -> None:
    if _current is not None and _native.loaded() is not None:
        set_trace_handler(None)
