"""Downloads: one native task per run, its end waited for here.

Shared state of a Download (its `_lock` guards `_handle`, `_stop_wanted`,
`_running` and `_last_run_info`): run() creates the native task, publishes
its handle, and is the only one to close it; stop() and run_info() may come
from any thread (the progress callable's included) and reach the handle
only under the lock, so they never touch a closed task. The progress
trampoline runs on the library's controller thread, the sink trampoline on
the stream thread this module starts, each under the GIL that ctypes takes
for it; neither lets an exception through to the library.
"""

from __future__ import annotations

import ctypes
import os
import queue
import signal
import threading
import weakref
from typing import Any, Callable, Iterable, Mapping, Optional, Union

from . import _native, _text
from ._outcome import (
    DownloadError,
    DownloadOutcome,
    Outcome,
    Progress,
    Reason,
    RunInfo,
    ServerRanges,
    StateDropped,
    StateInfo,
    StatePlace,
    Status,
    download_error,
    reason_of,
)

ProgressCallable = Callable[[Progress], None]
# Receives the body chunk by chunk; what it returns is ignored (file.write fits).
SinkCallable = Callable[[bytes], Any]
PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
HeadersArg = Union[Mapping[str, str], Iterable[Union[str, bytes]], None]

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


def _run_info(lib: _native.Library, handle: int) -> Optional[RunInfo]:
    if lib.CURLDownload_GetRunInfo is None:
        return None
    record = _native.DownloadRunInfo()
    if not lib.CURLDownload_GetRunInfo(handle, ctypes.byref(record)):
        return None
    try:
        dropped: Union[StateDropped, int] = StateDropped(record.stateDropped)
    except ValueError:
        dropped = record.stateDropped
    try:
        server_ranges: Union[ServerRanges, int] = ServerRanges(record.serverRanges)
    except ValueError:
        server_ranges = record.serverRanges
    return RunInfo(
        kept_bytes=record.keptBytes,
        continued_ranges=record.continuedRanges,
        state_dropped=dropped,
        ranges_running=record.rangesRunning,
        server_ranges=server_ranges,
    )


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
    """One run's callbacks and what they recorded; alive until the task is closed."""

    def __init__(
        self,
        owner: "Download",
        progress: Optional[ProgressCallable],
        sink: Optional[SinkCallable] = None,
    ) -> None:
        self.owner = owner
        self.progress = progress
        self.sink = sink
        self.ended = _Latch()
        self.error: Optional[BaseException] = None
        self.stream_code: Optional[int] = None  # CURLDownload_Download's result
        # The ctypes objects must outlive every call the library may make:
        # they are kept here, and the run is kept until the task is closed.
        self.callback = _native.ProgressCallback(self._on_progress)
        self.sink_callback = _native.DownloadSink(self._on_data) if sink is not None else None

    def _on_data(self, data: Optional[int], length: int, _context: Optional[int]) -> int:
        # Non-zero ends the transfer (a sink error); the exception is raised
        # again by run() once the task is closed.
        if self.error is not None:
            return 1
        try:
            assert self.sink is not None
            self.sink(ctypes.string_at(data, length) if length else b"")
            return 0
        except BaseException as error:  # noqa: B902 - nothing may reach the library
            self.error = error
            return 1

    def stream(self, lib: _native.Library, handle: int) -> None:
        """The stream thread: the single-stream download, the sink called on this thread."""
        try:
            self.stream_code = lib.CURLDownload_Download(handle)
        finally:
            self.ended.set()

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


def _count_or_none(name: str, value: Optional[int]) -> Optional[int]:
    if value is None:
        return None
    if not isinstance(value, int) or isinstance(value, bool) or value < 0:
        raise ValueError(f"{name} must be None or a whole number of 0 or more, not {value!r}")
    return value


def _header_lines(headers: HeadersArg) -> tuple:
    if headers is None:
        return ()
    if isinstance(headers, (str, bytes)):
        raise TypeError('headers must be a mapping or a list of "Name: value" lines, not one line')
    if isinstance(headers, Mapping):
        return tuple(f"{name}: {value}" for name, value in headers.items())
    lines = tuple(headers)
    for line in lines:
        if not isinstance(line, (str, bytes)):
            raise TypeError(f"a header line must be str or bytes, not {type(line).__name__}")
    return lines


def _header_bytes(line: Union[str, bytes]) -> bytes:
    # Narrow text, which the library converts to UTF-8.
    if isinstance(line, bytes):
        if b"\0" in line:
            raise ValueError("a header line holds a zero byte")
        return line
    return _text.narrow(line)


class Download:
    """A download of `url` into `path`, runnable again after it ended.

    Segmented: `ranges` (1 to 5) byte ranges are fetched at once on the
    library's threads. `resume`: continue what the target holds when the
    server's file is still the same. `keep_segments`: a stopped or failed
    run keeps every range's bytes for a later resume (1.1.0). `progress` is
    called on the library's controller thread about once a second and once
    at the end, with a Progress; an exception it raises stops the run and is
    raised again by run().

    Keyword-only (1.1.0): `strict_resume`, with `resume`: continue the
    target's bytes or change nothing (the run fails with Reason.NO_RANGES,
    TARGET_LONGER or HTTP_STATUS before it touches the target); `headers`, request header lines ("Name: value"
    strings, or a mapping of names to values) sent with every request of
    the run; `speed_limit`, the most bytes per second the run receives
    (summed over its ranges; None or 0: no limit); `adaptive`, ranges that
    adapt to the link instead of one fixed division; `sink`, a callable
    that receives the body as bytes, chunk by chunk and in order, instead
    of the file: the run is then one stream (no file is touched, `path` may
    be None, a body of unknown length is accepted, `progress` is not
    called) and an exception the sink raises ends the transfer and is
    raised again by run(); `time_limit`, the seconds the sink's stream may
    take (None: the library's 60; 0: no limit, but a stall of 60 s ends it).
    """

    def __init__(
        self,
        url: str,
        path: Optional[PathArg],
        ranges: int = _native.MAX_CONNECTIONS,
        resume: bool = False,
        keep_segments: bool = False,
        progress: Optional[ProgressCallable] = None,
        *,
        strict_resume: bool = False,
        headers: HeadersArg = None,
        speed_limit: Optional[int] = None,
        adaptive: bool = False,
        sink: Optional[SinkCallable] = None,
        time_limit: Optional[int] = None,
    ) -> None:
        if (
            not isinstance(ranges, int)
            or isinstance(ranges, bool)
            or not 1 <= ranges <= _native.MAX_CONNECTIONS
        ):
            raise ValueError(f"ranges must be 1 to {_native.MAX_CONNECTIONS}, not {ranges!r}")
        if progress is not None and not callable(progress):
            raise TypeError("progress must be callable")
        if sink is not None and not callable(sink):
            raise TypeError("sink must be callable")
        if sink is None:
            if path is None:
                raise ValueError("a download without a sink needs a path")
            if time_limit is not None:
                raise ValueError("time_limit applies to a sink's single stream only")
        elif resume or keep_segments or adaptive or strict_resume:
            raise ValueError(
                "a sink takes one stream: resume, strict_resume, keep_segments and adaptive do not apply"
            )
        self.url = url
        self.path = os.fspath(path) if path is not None else None
        self.ranges = ranges
        self.resume = resume
        self.keep_segments = keep_segments
        self.strict_resume = strict_resume
        self.progress = progress
        self.headers = _header_lines(headers)
        self.speed_limit = _count_or_none("speed_limit", speed_limit)
        self.adaptive = adaptive
        self.sink = sink
        self.time_limit = _count_or_none("time_limit", time_limit)
        self._lock = threading.Lock()
        self._handle: Optional[int] = None
        self._stop_wanted = False
        self._running = False
        self._last_run_info: Optional[RunInfo] = None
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

    def run_info(self) -> Optional[RunInfo]:
        """How the segmented run started and its ranges under way (1.1.0).

        During a run (from any thread, the progress callable's too): read
        now, so `ranges_running` is live; the start's fields are settled
        before the first progress report. Between runs: as read at the last
        segmented run's end. None before one, and for a library without
        CURLDownload_GetRunInfo.
        """
        lib = _native.loaded()
        with self._lock:
            if self._handle is not None and lib is not None and self.sink is None:
                return _run_info(lib, self._handle)
            return self._last_run_info

    def state(self) -> StateInfo:
        """What a resume of this download would find beside its target (1.1.0).

        Reads the state file's place (PATH.dravok) through the library,
        without the network and without changing anything.
        """
        lib = _native.loaded() or _native.load()
        if lib.CURLDownload_GetStateInfo is None:
            raise NotImplementedError("state() needs a library of 1.1.0 or later")
        if self.path is None:
            raise ValueError("a download without a path has no state")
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
        # A sink's task writes no file: its path is never used.
        wide = _text.wide_path_or_none(self.path if self.path is not None else "")
        if wide is not None:
            url16, path16 = _text.utf16(self.url), _text.utf16(wide)
            params = _native.DownloadParamsW(
                _text.utf16_pointer(url16), _text.utf16_pointer(path16), self.ranges
            )
            handle = lib.CURLDownload_CreateW(ctypes.byref(params), run.callback)
        else:
            narrow = _native.DownloadParams(
                _text.narrow(self.url), _text.native_path(self.path or ""), self.ranges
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
        the progress callable or the sink raised; ValueError for a header
        line the library refuses (the trace says why). Ctrl-C stops the run,
        waits for its end, and raises KeyboardInterrupt.
        """
        lib = _native.library()
        self._check_exports(lib)
        with self._lock:
            if self._running:
                raise RuntimeError("this download is already running")
            self._running = True
            self._stop_wanted = False
            self._closed.clear()
        run = _Run(self, self.progress, self.sink)
        handle: Optional[int] = None
        stream: Optional[threading.Thread] = None
        try:
            handle = self._create(lib, run)
            self._configure(lib, handle, run)
            _live.add(self)
            with self._lock:
                self._handle = handle
            if self.sink is not None:
                stream = threading.Thread(
                    target=run.stream, args=(lib, handle), name="dravok-stream", daemon=True
                )
                stream.start()
                self._wait_stream(lib, handle, run)
            else:
                if not lib.CURLDownload_StartDownloadMTR(handle):
                    raise download_error(self._outcome(lib, handle, started=False), "download")
                with self._lock:
                    # A stop asked for before the start reaches the run now.
                    if self._stop_wanted:
                        lib.CURLDownload_Stop(handle)
                self._wait(lib, handle, run)
            outcome = self._outcome(lib, handle, started=True, stream_code=run.stream_code)
            if self.sink is None:
                with self._lock:
                    self._last_run_info = outcome.run_info
        finally:
            # A second Ctrl-C here must not leave the task open: its thread
            # would go on calling callbacks that are about to be freed.
            _to_the_end(lambda: self._end_run(lib, handle, stream))
        if run.error is not None:
            raise run.error
        if outcome.status != Status.FINISHED:
            raise download_error(outcome, "download")
        return outcome

    def _end_run(
        self, lib: _native.Library, handle: Optional[int], stream: Optional[threading.Thread]
    ) -> None:
        with self._lock:
            self._handle = None
            self._running = False
        if stream is not None:
            # The stream thread leaves CURLDownload_Download before the task goes.
            if stream.is_alive():
                assert handle is not None
                lib.CURLDownload_Stop(handle)
            stream.join()
        if handle is not None:
            # Stops a run still going (an exception above), waits for the
            # controller and its last report, and frees the task; only
            # then may the callback objects go.
            lib.CURLDownload_Close(handle)
        _live.discard(self)
        self._closed.set()

    def _check_exports(self, lib: _native.Library) -> None:
        wanted = (
            (self.keep_segments, "CURLDownload_SetKeepSegments", "keep_segments"),
            (self.strict_resume, "CURLDownload_SetStrictResume", "strict_resume"),
            (self.adaptive, "CURLDownload_SetAdaptiveRanges", "adaptive"),
            (bool(self.headers), "CURLDownload_AddHeader", "headers"),
            (bool(self.speed_limit), "CURLDownload_SetSpeedLimit", "speed_limit"),
            (self.sink is not None, "CURLDownload_SetSink", "sink"),
            (self.time_limit is not None, "CURLDownload_SetTimeLimit", "time_limit"),
        )
        for asked, export, option in wanted:
            if asked and getattr(lib, export) is None:
                raise NotImplementedError(f"{option} needs a library of 1.1.0 or later")

    def _configure(self, lib: _native.Library, handle: int, run: _Run) -> None:
        # A fresh task: only what differs from its defaults is set, so that a
        # library without the 1.1.0 setters still runs a plain download.
        lib.CURLDownload_SetUseBreakpoint(handle, 1 if self.resume else 0)
        if lib.CURLDownload_SetKeepSegments is not None:
            lib.CURLDownload_SetKeepSegments(handle, 1 if self.keep_segments else 0)
        if self.strict_resume:
            lib.CURLDownload_SetStrictResume(handle, 1)
        if self.adaptive:
            lib.CURLDownload_SetAdaptiveRanges(handle, 1)
        for line in self.headers:
            if not lib.CURLDownload_AddHeader(handle, _header_bytes(line)):
                raise ValueError(f"the library refused the header line {line!r} (see the trace)")
        if self.speed_limit:
            lib.CURLDownload_SetSpeedLimit(handle, self.speed_limit)
        if self.time_limit is not None:
            lib.CURLDownload_SetTimeLimit(handle, self.time_limit)
        if run.sink_callback is not None:
            if not lib.CURLDownload_SetSink(handle, run.sink_callback, None):
                raise MemoryError("the library could not set the sink")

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

    def _wait_stream(self, lib: _native.Library, handle: int, run: _Run) -> None:
        # The stream thread's end ends the wait. A stop that came before the
        # thread entered CURLDownload_Download was ignored there: each poll
        # asks again while one is wanted.
        try:
            while not run.ended.wait(_POLL_SECONDS):
                with self._lock:
                    if self._stop_wanted:
                        lib.CURLDownload_Stop(handle)
        except BaseException:
            self.stop()
            raise

    def _outcome(
        self, lib: _native.Library, handle: int, started: bool, stream_code: Optional[int] = None
    ) -> DownloadOutcome:
        info = _info(lib, handle)
        status = _status_of(info.status) if started else Status.NONE
        run_info = _run_info(lib, handle) if started and stream_code is None else None
        record = _native.CURLOutcome()
        if lib.CURLDownload_GetOutcome is not None and lib.CURLDownload_GetOutcome(
            handle, ctypes.byref(record)
        ):
            base = Outcome.from_record(record)
            if stream_code is not None:
                # A single stream never sets the record's status: its outcome tells.
                status = _stream_status(base.reason, stream_code, self._stop_wanted)
            counters = dict(status=status, downloaded=info.downloaded, total=info.total)
            return DownloadOutcome(
                base.reason, base.curl_code, base.http_status, base.text, **counters, run_info=run_info
            )
        code = info.errorCode
        if stream_code is not None:
            status = _stream_status(Reason.UNKNOWN, stream_code, self._stop_wanted)
            code = stream_code
        counters = dict(status=status, downloaded=info.downloaded, total=info.total)
        return _guessed_outcome(status, code, started, counters)


def _stream_status(reason: Union[Reason, int], code: int, stop_wanted: bool) -> Status:
    if reason == Reason.NONE or (reason == Reason.UNKNOWN and code == 0):
        return Status.FINISHED
    if reason == Reason.STOPPED or (reason == Reason.UNKNOWN and code == 23 and stop_wanted):
        return Status.STOPPED
    return Status.FAILED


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


class _HeldInterrupts:
    """Holds Ctrl-C back on the main thread while a run's task is closed.

    Python runs a signal's handler on the main thread between two
    instructions, so a KeyboardInterrupt can land anywhere in a cleanup.
    While held, SIGINT only notes that it came; it is raised again once the
    program's own handler is back. Other threads never get SIGINT's
    exception, and a handler that is not Python's (SIG_DFL, SIG_IGN) raises
    nothing: both are left as they are.
    """

    def __init__(self) -> None:
        self.active = False
        self.came = False
        self._program: Any = None

    def _note(self, _signum: int, _frame: Any) -> None:
        self.came = True

    def hold(self) -> None:
        if threading.current_thread() is not threading.main_thread():
            self.active = True
            return
        if not callable(signal.getsignal(signal.SIGINT)):
            self.active = True
            return
        # Once this call is made, a signal still pending meets _note: nothing
        # after it raises, so a retry never installs _note over itself.
        self._program = signal.signal(signal.SIGINT, self._note)
        self.active = True

    def release(self) -> None:
        if self._program is not None:
            signal.signal(signal.SIGINT, self._program)
            self._program = None
            if self.came:
                signal.raise_signal(signal.SIGINT)


def _to_the_end(cleanup: Callable[[], None]) -> None:
    """Runs cleanup to its end, whatever Ctrl-C comes, and then lets it through."""
    held = _HeldInterrupts()
    came_early = False
    while not held.active:
        try:
            held.hold()
        except KeyboardInterrupt:
            # Raised before the hold began: nothing of the cleanup ran yet.
            came_early = True
    try:
        cleanup()
    finally:
        held.release()
    if came_early:
        raise KeyboardInterrupt


def download(
    url: str,
    path: Optional[PathArg],
    ranges: int = _native.MAX_CONNECTIONS,
    resume: bool = False,
    keep_segments: bool = False,
    progress: Optional[ProgressCallable] = None,
    *,
    strict_resume: bool = False,
    headers: HeadersArg = None,
    speed_limit: Optional[int] = None,
    adaptive: bool = False,
    sink: Optional[SinkCallable] = None,
    time_limit: Optional[int] = None,
) -> DownloadOutcome:
    """Downloads `url` into `path` in up to `ranges` parallel byte ranges.

    The one-call form of Download(...).run(), with the same keywords
    (strict_resume, headers, speed_limit, adaptive, sink, time_limit): returns the outcome
    of a finished run, raises DownloadError (with reason, libcurl code, HTTP
    status and text) otherwise, or what `progress` or `sink` raised.
    """
    return Download(
        url,
        path,
        ranges,
        resume,
        keep_segments,
        progress,
        strict_resume=strict_resume,
        headers=headers,
        speed_limit=speed_limit,
        adaptive=adaptive,
        sink=sink,
        time_limit=time_limit,
    ).run()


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


__all__ = ["Download", "download", "DownloadError", "ProgressCallable", "SinkCallable"]
