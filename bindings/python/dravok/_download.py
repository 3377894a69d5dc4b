"""Segmented downloads: one native task per run, its end waited for here.

Shared state of a Download (its `_lock` guards `_handle`, `_stop_wanted`
and `_running`): run() creates the native task, publishes its handle, and
is the only one to close it; stop() may come from any thread (the progress
callable's included) and reaches the handle only under the lock, so it
never touches a closed task. The progress trampoline runs on the library's
controller thread, under the GIL that ctypes takes for it; it never lets an
exception through to the library.
"""

from __future__ import annotations

import ctypes
import os
import queue
import threading
import weakref
from typing import Callable, Optional, Union

from . import _native, _text
from ._outcome import (
    DownloadError,
    DownloadOutcome,
    Outcome,
    Progress,
    Reason,
    StateInfo,
    StatePlace,
    Status,
    download_error,
    reason_of,
)

ProgressCallable = Callable[[Progress], None]
PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# The report of the run's end wakes the wait; the polls are a safety net
# (and let Ctrl-C in).
_POLL_SECONDS = 0.5
_LOST_REPORT_POLLS = 20

# Downloads with a live native task, closed at the interpreter's end before
# the library could call into a finalised interpreter.
_live: "weakref.WeakSet[Download]" = weakref.WeakSet()

# libcurl codes that tell a reason when the library reports none (pre-1.1.0).
_REASON_OF_CURL_CODE = {
    1: Reason.URL,
    3: Reason.URL,
    5: Reason.NETWORK,
    6: Reason.NETWORK,
    7: Reason.NETWORK,
    18: Reason.SHORT_BODY,
    22: Reason.HTTP_STATUS,
    23: Reason.LOCAL_FILE,
    27: Reason.OUT_OF_MEMORY,
    28: Reason.TIMEOUT,
    33: Reason.RANGE_REFUSED,
    35: Reason.TLS,
    60: Reason.TLS,
}


def _info(lib: _native.Library, handle: int) -> _native.DownloadInfo:
    info = _native.DownloadInfo()
    lib.CURLDownload_GetDownloadInfo(handle, ctypes.byref(info))
    return info


def _status_of(code: int) -> Status:
    try:
        return Status(code)
    except ValueError:
        return Status.FAILED


class _Latch:
    """Set once from a library thread, waited for on the caller's.

    Not a threading.Event: a KeyboardInterrupt that lands inside Event.wait
    can leave the Event's own lock held (its Condition takes and gives it
    in Python code), and the run's last report would then block for ever in
    set(), and CURLDownload_Close with it. SimpleQueue is C code: put()
    never blocks, and an interrupted get() leaves nothing held.
    """

    def __init__(self) -> None:
        self._queue: "queue.SimpleQueue[None]" = queue.SimpleQueue()
        self._set = False

    def set(self) -> None:
        self._set = True
        self._queue.put(None)

    def wait(self, timeout: float) -> bool:
        if self._set:
            return True
        try:
            self._queue.get(timeout=timeout)
        except queue.Empty:
            pass
        return self._set


class _Run:
    """One run's callback and what it recorded; alive until the task is closed."""

    def __init__(self, owner: "Download", progress: Optional[ProgressCallable]) -> None:
        self.owner = owner
        self.progress = progress
        self.ended = _Latch()
        self.error: Optional[BaseException] = None
        # The ctypes object must outlive every call the library may make:
        # it is kept here, and the run is kept until the task is closed.
        self.callback = _native.ProgressCallback(self._on_progress)

    def _on_progress(self, info_pointer: "ctypes._Pointer[_native.DownloadInfo]") -> None:
        try:
            info = info_pointer.contents
            status = _status_of(info.status)
            if self.progress is not None and self.error is None:
                self.progress(
                    Progress(
                        downloaded=info.downloaded,
                        total=info.total,
                        percent=info.percent,
                        speed=info.speed,
                        status=status,
                    )
                )
        except BaseException as error:  # noqa: B902 - nothing may reach the library
            if self.error is None:
                self.error = error
            try:
                self.owner.stop()
            except BaseException:  # noqa: B902
                pass
        finally:
            # A fresh task reports status NONE until its run's end.
            try:
                if info_pointer.contents.status != Status.NONE:
                    self.ended.set()
            except BaseException:  # noqa: B902
                pass


class Download:
    """A segmented download of `url` into `path`, runnable again after it ended.

    `ranges` (1 to 5) byte ranges are fetched at once on the library's
    threads. `resume`: continue what the target holds when the server's
    file is still the same. `keep_segments`: a stopped or failed run keeps
    every range's bytes for a later resume (1.1.0). `progress` is called on
    the library's controller thread about once a second and once at the
    end, with a Progress; an exception it raises stops the run and is
    raised again by run().
    """

    def __init__(
        self,
        url: str,
        path: PathArg,
        ranges: int = _native.MAX_CONNECTIONS,
        resume: bool = False,
        keep_segments: bool = False,
        progress: Optional[ProgressCallable] = None,
    ) -> None:
        if (
            not isinstance(ranges, int)
            or isinstance(ranges, bool)
            or not 1 <= ranges <= _native.MAX_CONNECTIONS
        ):
            raise ValueError(f"ranges must be 1 to {_native.MAX_CONNECTIONS}, not {ranges!r}")
        if progress is not None and not callable(progress):
            raise TypeError("progress must be callable")
        self.url = url
        self.path = os.fspath(path)
        self.ranges = ranges
        self.resume = resume
        self.keep_segments = keep_segments
        self.progress = progress
        self._lock = threading.Lock()
        self._handle: Optional[int] = None
        self._stop_wanted = False
        self._running = False
        self._closed = threading.Event()
        self._closed.set()

    def __repr__(self) -> str:
        return f"Download({self.url!r}, {self.path!r}, ranges={self.ranges})"

    def stop(self) -> None:
        """Asks the running download to stop; run() then raises DownloadStopped.

        From any thread, the progress callable's too. A stop while run()
        is still making the native task is kept for it; one while no run()
        is under way is ignored.
        """
        lib = _native.loaded()
        with self._lock:
            if not self._running:
                return
            self._stop_wanted = True
            if self._handle is not None and lib is not None:
                lib.CURLDownload_Stop(self._handle)

    def state(self) -> StateInfo:
        """What a resume of this download would find beside its target (1.1.0).

        Reads the state file's place (PATH.dravok) through the library,
        without the network and without changing anything.
        """
        lib = _native.loaded() or _native.load()
        if lib.CURLDownload_GetStateInfo is None:
            raise NotImplementedError("state() needs a library of 1.1.0 or later")
        run = _Run(self, None)
        handle = self._create(lib, run)
        try:
            record = _native.DownloadStateInfo()
            if not lib.CURLDownload_GetStateInfo(handle, ctypes.byref(record)):
                raise MemoryError("the library could not read the state")
        finally:
            lib.CURLDownload_Close(handle)
        try:
            place: Union[StatePlace, int] = StatePlace(record.place)
        except ValueError:
            place = record.place
        return StateInfo(
            place=place,
            total=record.total,
            kept_bytes=record.keptBytes,
            kept_segments=bool(record.keptSegments),
            validated=bool(record.validated),
            ranges=record.ranges,
            matches_target=bool(record.matchesTarget),
        )

    def _create(self, lib: _native.Library, run: _Run) -> int:
        wide = _text.wide_path_or_none(self.path)
        if wide is not None:
            url16, path16 = _text.utf16(self.url), _text.utf16(wide)
            params = _native.DownloadParamsW(
                _text.utf16_pointer(url16), _text.utf16_pointer(path16), self.ranges
            )
            handle = lib.CURLDownload_CreateW(ctypes.byref(params), run.callback)
        else:
            narrow = _native.DownloadParams(
                _text.narrow(self.url), _text.native_path(self.path), self.ranges
            )
            handle = lib.CURLDownload_Create(ctypes.byref(narrow), run.callback)
        if not handle:
            raise MemoryError("the library could not make a download task")
        return handle

    def run(self) -> DownloadOutcome:
        """Runs the download to its end on the library's threads; blocks until then.

        Returns the DownloadOutcome of a finished run. Raises DownloadError
        (DownloadHTTPError for an error status, DownloadStopped for a stop)
        with the run's reason, libcurl code, HTTP status and text; or what
        the progress callable raised. Ctrl-C stops the run, waits for its
        end, and raises KeyboardInterrupt.
        """
        lib = _native.library()
        if self.keep_segments and lib.CURLDownload_SetKeepSegments is None:
            raise NotImplementedError("keep_segments needs a library of 1.1.0 or later")
        with self._lock:
            if self._running:
                raise RuntimeError("this download is already running")
            self._running = True
            self._stop_wanted = False
            self._closed.clear()
        run = _Run(self, self.progress)
        handle: Optional[int] = None
        try:
            handle = self._create(lib, run)
            lib.CURLDownload_SetUseBreakpoint(handle, 1 if self.resume else 0)
            if lib.CURLDownload_SetKeepSegments is not None:
                lib.CURLDownload_SetKeepSegments(handle, 1 if self.keep_segments else 0)
            _live.add(self)
            with self._lock:
                self._handle = handle
            if not lib.CURLDownload_StartDownloadMTR(handle):
                raise download_error(self._outcome(lib, handle, started=False), "download")
            with self._lock:
                # A stop asked for before the start reaches the run now.
                if self._stop_wanted:
                    lib.CURLDownload_Stop(handle)
            self._wait(lib, handle, run)
            outcome = self._outcome(lib, handle, started=True)
        finally:
            with self._lock:
                self._handle = None
                self._running = False
            if handle is not None:
                # Stops a run still going (an exception above), waits for the
                # controller and its last report, and frees the task; only
                # then may the callback object go.
                lib.CURLDownload_Close(handle)
            _live.discard(self)
            self._closed.set()
        if run.error is not None:
            raise run.error
        if outcome.status != Status.FINISHED:
            raise download_error(outcome, "download")
        return outcome

    def _wait(self, lib: _native.Library, handle: int, run: _Run) -> None:
        # The run's last report (after its outcome is recorded) ends the
        # wait. The status is stored a moment before that report: seen
        # alone for a long while, the report is taken as lost.
        ended_polls = 0
        try:
            while not run.ended.wait(_POLL_SECONDS):
                if _info(lib, handle).status == Status.NONE:
                    ended_polls = 0
                else:
                    ended_polls += 1
                    if ended_polls >= _LOST_REPORT_POLLS:
                        return
        except BaseException:
            self.stop()
            raise

    def _outcome(self, lib: _native.Library, handle: int, started: bool) -> DownloadOutcome:
        info = _info(lib, handle)
        status = _status_of(info.status) if started else Status.NONE
        counters = dict(status=status, downloaded=info.downloaded, total=info.total)
        if lib.CURLDownload_GetOutcome is not None:
            record = _native.CURLOutcome()
            if lib.CURLDownload_GetOutcome(handle, ctypes.byref(record)):
                base = Outcome.from_record(record)
                return DownloadOutcome(
                    base.reason, base.curl_code, base.http_status, base.text, **counters
                )
        return _guessed_outcome(status, info.errorCode, started, counters)


def _guessed_outcome(status: Status, code: int, started: bool, counters: dict) -> DownloadOutcome:
    """An outcome from the progress record alone (a library without outcomes)."""
    if not started:
        return DownloadOutcome(
            Reason.NOT_STARTED, 0, 0, "the download did not start (see the trace)", **counters
        )
    if status == Status.FINISHED:
        return DownloadOutcome(Reason.NONE, 0, 0, "", **counters)
    if status == Status.STOPPED:
        return DownloadOutcome(Reason.STOPPED, code, 0, "stopped", **counters)
    reason = _REASON_OF_CURL_CODE.get(code, Reason.UNKNOWN if code == 0 else Reason.TRANSFER)
    text = (
        f"the download failed (libcurl code {code}); this library reports no reason "
        "(older than 1.1.0): see the trace"
    )
    return DownloadOutcome(reason_of(reason), code, 0, text, **counters)


def download(
    url: str,
    path: PathArg,
    ranges: int = _native.MAX_CONNECTIONS,
    resume: bool = False,
    keep_segments: bool = False,
    progress: Optional[ProgressCallable] = None,
) -> DownloadOutcome:
    """Downloads `url` into `path` in up to `ranges` parallel byte ranges.

    The one-call form of Download(...).run(): returns the outcome of a
    finished run, raises DownloadError (with reason, libcurl code, HTTP
    status and text) otherwise, or what `progress` raised.
    """
    return Download(url, path, ranges, resume, keep_segments, progress).run()


def close_all(timeout: float = 10.0) -> None:
    """Stops every running download and waits for each run() to close its task.

    For the interpreter's end: a task left open would report to a finalised
    interpreter. The runs still wait on threads of their own (daemon
    threads run until finalisation); each closes its own task.
    """
    items = list(_live)
    for item in items:
        item.stop()
    for item in items:
        item._closed.wait(timeout)


__all__ = ["Download", "download", "DownloadError", "ProgressCallable"]
