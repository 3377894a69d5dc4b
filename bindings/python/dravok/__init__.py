"""dravok: the DRAVOK HTTP library from Python, over its flat C interface.

    import dravok
    page = dravok.get("https://example.org/")
    outcome = dravok.download("https://example.org/big.iso", "big.iso", ranges=5,
                              progress=lambda p: print(f"{p.percent:.1f} %"))
    with open("page.html", "wb") as f:
        dravok.download("https://example.org/", None, sink=f.write)

The library is found through dravok.load(path), the environment variable
DRAVOK_LIBRARY, a copy beside this package, or the system's loader, in
that order; libcurl is initialised at the first call that needs it.
"""

from __future__ import annotations

import atexit

from ._download import Download, ProgressCallable, SinkCallable, download
from ._native import ENVIRONMENT_VARIABLE, MAX_CONNECTIONS, Library, LibraryNotFoundError, load
from ._outcome import (
    DownloadError,
    DownloadHTTPError,
    DownloadOutcome,
    DownloadStopped,
    DravokError,
    HTTPError,
    Outcome,
    Progress,
    Reason,
    RunInfo,
    ServerRanges,
    StateDropped,
    StateInfo,
    StatePlace,
    Status,
)
from ._requests import file_size, get, get_file, headers, post, post_data, post_json
from ._trace import TraceCallable, set_trace_handler, trace_handler

__version__ = "1.1.0"

__all__ = [
    "ENVIRONMENT_VARIABLE",
    "MAX_CONNECTIONS",
    "Download",
    "DownloadError",
    "DownloadHTTPError",
    "DownloadOutcome",
    "DownloadStopped",
    "DravokError",
    "HTTPError",
    "Library",
    "LibraryNotFoundError",
    "Outcome",
    "Progress",
    "ProgressCallable",
    "Reason",
    "RunInfo",
    "ServerRanges",
    "SinkCallable",
    "StateDropped",
    "StateInfo",
    "StatePlace",
    "Status",
    "TraceCallable",
    "download",
    "file_size",
    "get",
    "get_file",
    "headers",
    "load",
    "post",
    "post_data",
    "post_json",
    "set_trace_handler",
    "trace_handler",
]


def _at_exit() -> None:
    # Running downloads end and the trace handler goes before the
    # interpreter does: the library must not call into a finalised one.
    from . import _download, _trace

    _download.close_all()
    _trace.detach()


atexit.register(_at_exit)
