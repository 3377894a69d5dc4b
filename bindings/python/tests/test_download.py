"""Segmented downloads: progress, stop, resume, failures, and the progress callable's errors."""

from __future__ import annotations

import os
import queue
import subprocess
import sys
import threading
import time
from typing import Optional

import pytest

import dravok
from conftest import ROOT, SERVER, header, interrupt_child, pattern
from test_requests import HAS_OUTCOMES, needs_outcomes

SIZE = 500000  # five ranges of 100000 bytes
HELD = 8192  # each range's answer holds after this many bytes until its gate opens


def ranges_asked(server, request_id):
    return sorted(header(e, "Range") or "(none)" for e in server.gets(request_id))


def test_five_ranges_with_progress_on_the_librarys_thread(server, tmp_path, recorder):
    gate = "five"
    url = server.url(f"/r/five?id=five&size={SIZE}&ranges=1&hold_at={HELD}&hold_gate={gate}")
    # The ranges hold until a report mid-run has come; then they go on.
    opener = threading.Thread(
        target=lambda: recorder.wait_for(lambda p: p.downloaded >= 5 * HELD) and server.open_gate(gate)
    )
    opener.start()
    outcome = dravok.download(url, tmp_path / "five.bin", ranges=5, progress=recorder)
    opener.join()

    assert (tmp_path / "five.bin").read_bytes() == pattern(0, SIZE)
    assert outcome.status == dravok.Status.FINISHED and outcome.reason == dravok.Reason.NONE
    assert (outcome.downloaded, outcome.total) == (SIZE, SIZE)
    assert ranges_asked(server, "five") == sorted(
        f"bytes={i * 100000}-{i * 100000 + 99999}" for i in range(5)
    )
    reports = recorder.reports
    mid = [p for p in reports if p.status == dravok.Status.NONE]
    assert any(0 < p.downloaded < SIZE and p.total == SIZE for p in mid)
    assert [p.downloaded for p in reports] == sorted(p.downloaded for p in reports)
    assert reports[-1].status == dravok.Status.FINISHED and reports[-1].percent == 100.0
    # Called on the library's controller thread, never on the caller's.
    assert threading.get_ident() not in recorder.threads


def test_a_stop_from_another_thread(server, tmp_path, recorder):
    url = server.url(f"/r/stop?id=stop&size={SIZE}&ranges=1&hold_at={HELD}&hold_gate=never")
    task = dravok.Download(url, tmp_path / "stop.bin", ranges=5, progress=recorder)
    stopper = threading.Thread(
        target=lambda: recorder.wait_for(lambda p: p.downloaded >= 5 * HELD) and task.stop()
    )
    stopper.start()
    with pytest.raises(dravok.DownloadStopped) as caught:
        task.run()
    stopper.join()
    outcome = caught.value.outcome
    assert outcome.status == dravok.Status.STOPPED
    if HAS_OUTCOMES:
        assert outcome.reason == dravok.Reason.STOPPED
    assert recorder.reports[-1].status == dravok.Status.STOPPED
    # Without keep_segments the file is cut to its gap-free start: the first range's bytes.
    assert (tmp_path / "stop.bin").read_bytes() == pattern(0, HELD)
    task.stop()  # after the end: ignored


def test_a_stopped_run_resumes_every_kept_range(server, tmp_path, recorder):
    gate = "resume"
    url = server.url(
        f"/r/res?id=resume&size={SIZE}&ranges=1&h=ETag:%22v1%22&hold_at={HELD}&hold_gate={gate}"
    )
    path = tmp_path / "resume.bin"
    first = dravok.Download(url, path, ranges=5, keep_segments=True, progress=recorder)
    stopper = threading.Thread(
        target=lambda: recorder.wait_for(lambda p: p.downloaded >= 5 * HELD) and first.stop()
    )
    stopper.start()
    with pytest.raises(dravok.DownloadStopped):
        first.run()
    stopper.join()
    assert os.path.exists(str(path) + ".dravok")
    if HAS_OUTCOMES:
        # What the resume will find, read through the library.
        state = first.state()
        assert state.place == dravok.StatePlace.VALID
        assert (state.total, state.kept_bytes, state.ranges) == (SIZE, 5 * HELD, 5)
        assert state.kept_segments and state.validated and state.matches_target
    before = len(server.gets("resume"))

    server.open_gate(gate)
    outcome = dravok.download(url, path, ranges=5, resume=True)
    assert outcome.status == dravok.Status.FINISHED
    assert path.read_bytes() == pattern(0, SIZE)
    assert not os.path.exists(str(path) + ".dravok")
    if HAS_OUTCOMES:
        assert first.state().place == dravok.StatePlace.ABSENT
    # Each range continued where it stopped, carrying the ETag in If-Range.
    again = server.gets("resume")[before:]
    assert sorted(header(e, "Range") for e in again) == sorted(
        f"bytes={i * 100000 + HELD}-{i * 100000 + 99999}" for i in range(5)
    )
    assert all(header(e, "If-Range") == '"v1"' for e in again)


@pytest.mark.parametrize(
    "query, error_type, reason, curl_code, status, word",
    [
        ("status=404&body=gone", dravok.DownloadHTTPError, dravok.Reason.HTTP_STATUS, 22, 404, "404"),
        # A range answered with the whole file: not the range asked for.
        ("size=300000&ranges=whole", dravok.DownloadError, dravok.Reason.RANGE_REFUSED, 33, 200, "range"),
        # Each range's answer is cut after half its bytes.
        ("size=300000&ranges=1&after=50000", dravok.DownloadError, dravok.Reason.SHORT_BODY, 18, 206, None),
    ],
)
def test_a_failed_run_raises_with_its_outcome(
    server, tmp_path, query, error_type, reason, curl_code, status, word
):
    with pytest.raises(error_type) as caught:
        dravok.download(server.url("/r/fail?" + query), tmp_path / "fail.bin", ranges=3)
    error = caught.value
    assert error.outcome.status == dravok.Status.FAILED
    assert not isinstance(error, dravok.DownloadStopped)
    if HAS_OUTCOMES and reason is not None:
        assert (error.reason, error.curl_code, error.http_status) == (reason, curl_code, status)
        assert error.text and (word is None or word in error.text.lower())
    if error_type is dravok.DownloadHTTPError:
        assert isinstance(error, dravok.HTTPError) and error.status == (404 if HAS_OUTCOMES else 0)


@needs_outcomes
def test_a_refused_connection_fails_as_size_unknown(tmp_path):
    with pytest.raises(dravok.DownloadError) as caught:
        dravok.download("http://127.0.0.1:1/x", tmp_path / "none.bin")
    assert caught.value.reason in (dravok.Reason.SIZE_UNKNOWN, dravok.Reason.NETWORK)
    assert not (tmp_path / "none.bin").exists()


@pytest.mark.parametrize("raise_at", ["mid-run", "the end"])
def test_an_exception_in_the_progress_callable_stops_the_run_and_is_raised_again(
    server, tmp_path, raise_at
):
    request_id = f"raise-{raise_at.replace(' ', '')}"
    gate = request_id
    url = server.url(f"/r/raise?id={request_id}&size={SIZE}&ranges=1&hold_at={HELD}&hold_gate={gate}")
    calls = []

    class Boom(Exception):
        pass

    def progress(p):
        calls.append(p)
        if raise_at == "mid-run" and p.downloaded >= 5 * HELD:
            raise Boom("from the progress callable")
        if raise_at == "the end" and p.status != dravok.Status.NONE:
            raise Boom("at the end")
        if raise_at == "the end" and p.downloaded >= 5 * HELD:
            server.open_gate(gate)

    with pytest.raises(Boom) as caught:
        dravok.download(url, tmp_path / "raise.bin", ranges=5, progress=progress)
    assert str(caught.value) in ("from the progress callable", "at the end")
    if raise_at == "mid-run":
        # The run was stopped (its gate never opened) and the callable not called again
        # after it raised, not even for the end.
        assert calls[-1].downloaded >= 5 * HELD and calls[-1].status == dravok.Status.NONE
        assert (tmp_path / "raise.bin").read_bytes() == pattern(0, HELD)
    else:
        assert calls[-1].status == dravok.Status.FINISHED
        assert (tmp_path / "raise.bin").read_bytes() == pattern(0, SIZE)
    # The interpreter and the library go on.
    assert dravok.get(server.url("/r/after?body=alive")) == b"alive"


def test_a_path_beyond_the_basic_plane_goes_as_utf16(server, tmp_path):
    path = tmp_path / "データ-😀.bin"
    dravok.download(server.url("/r/u16?size=20000&ranges=1"), path, ranges=2)
    assert os.listdir(tmp_path) == ["データ-😀.bin"]
    assert path.read_bytes() == pattern(0, 20000)


def test_a_bytes_path_goes_through_the_narrow_export(server, tmp_path):
    path = os.fsencode(tmp_path) + b"/narrow-\xfe.bin"
    dravok.download(server.url("/r/n?size=20000&ranges=1"), path, ranges=2)
    with open(path, "rb") as f:
        assert f.read() == pattern(0, 20000)


@pytest.mark.parametrize("ranges", [0, 6, -1, 2.0, True])
def test_range_counts_outside_one_to_five_are_refused(ranges):
    with pytest.raises(ValueError):
        dravok.Download("http://127.0.0.1:1/", "x", ranges=ranges)


def test_a_running_download_is_not_started_twice(server, tmp_path, recorder):
    url = server.url(f"/r/twice?size={SIZE}&ranges=1&hold_at={HELD}&hold_gate=never")
    task = dravok.Download(url, tmp_path / "twice.bin", progress=recorder)
    errors = []

    def second():
        recorder.wait_for(lambda p: p.downloaded > 0)
        try:
            task.run()
        except RuntimeError as error:
            errors.append(error)
        task.stop()

    t = threading.Thread(target=second)
    t.start()
    with pytest.raises(dravok.DownloadStopped):
        task.run()
    t.join()
    assert len(errors) == 1


def test_the_interpreters_end_stops_a_running_download(server, tmp_path):
    # A download left running on a daemon thread: the exit stops it and the
    # process ends cleanly, without a report into a finalised interpreter.
    script = f"""
import sys, threading
sys.path.insert(0, {str(ROOT / 'bindings' / 'python')!r})
import dravok
started = threading.Event()
def progress(p):
    if p.downloaded > 0:
        started.set()
def run():
    try:
        dravok.download({server.url(f'/r/exit?size={SIZE}&ranges=1&hold_at={HELD}&hold_gate=never')!r},
                        {str(tmp_path / 'exit.bin')!r}, progress=progress)
    except dravok.DownloadStopped:
        print("stopped", flush=True)
threading.Thread(target=run, daemon=True).start()
started.wait(60)
print("exiting", flush=True)
"""
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=dict(os.environ)
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["exiting", "stopped"]


def test_ctrl_c_stops_the_run_and_waits_for_its_end(server, tmp_path):
    target = tmp_path / "sigint.bin"
    script = f"""
import sys
sys.path.insert(0, {str(ROOT / 'bindings' / 'python')!r})
import dravok
said = False
def progress(p):
    global said
    if p.downloaded > 0 and not said:
        said = True
        print("running", flush=True)
try:
    dravok.download({server.url(f'/r/int?size={SIZE}&ranges=1&hold_at={HELD}&hold_gate=never')!r},
                    {str(target)!r}, progress=progress)
except KeyboardInterrupt:
    # The run has ended and its task is closed: the file is cut to what is whole.
    print("interrupted", open({str(target)!r}, "rb").read() == dravok_prefix, flush=True)
"""
    script = script.replace("dravok_prefix", repr(pattern(0, HELD)))
    # Sent while the child's progress callable still runs: the wait it interrupts then
    # resumes, under the GIL, around the end's report.
    done = interrupt_child(script, "running", "no progress report in 60 s")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["interrupted", "True"]


@pytest.mark.parametrize("sink", [False, True])
def test_a_second_ctrl_c_during_the_end_still_closes_the_task(server, tmp_path, sink):
    # The second SIGINT comes from the run's last report: the caller is then
    # in its cleanup (closing the task, or joining the stream thread), which
    # must still end with the task closed before KeyboardInterrupt goes on.
    target = tmp_path / "twice.bin"
    script = f"""
import os, signal, sys
sys.path.insert(0, {str(ROOT / 'bindings' / 'python')!r})
import dravok
from dravok import _download
said = False
def progress(p):
    global said
    if p.downloaded > 0 and not said:
        said = True
        print("running", flush=True)
    if p.status != dravok.Status.NONE:
        os.kill(os.getpid(), signal.SIGINT)
received = []
def sink(data):
    global said
    received.append(data)
    if not said:
        said = True
        print("running", flush=True)
d = dravok.Download({server.url(f'/r/twice?size={SIZE}&ranges=1&hold_at={HELD}&hold_gate=never')!r},
                    None if {sink!r} else {str(target)!r}, progress=progress,
                    sink=sink if {sink!r} else None)
try:
    d.run()
except KeyboardInterrupt:
    print("interrupted", d in _download._live, d._closed.is_set(), flush=True)
"""
    done = interrupt_child(script, "running", "no bytes in 60 s")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["interrupted", "False", "True"]


@pytest.mark.parametrize("timeout", [0, 0.0002])
def test_an_interrupted_wait_never_blocks_the_report_of_the_end(timeout):
    # The run's wait must give way to Ctrl-C at any instruction without
    # leaving a lock held that the library's thread takes for its last
    # report: CURLDownload_Close waits for that report. Here a signal
    # handler raises into the waiting loop at random instants, as Ctrl-C
    # does, and the end is then reported from another thread.
    import random
    import signal

    from dravok._download import _Latch

    class Interrupted(Exception):
        pass

    def handler(signum, frame):
        raise Interrupted()

    # One signal a round, at a random instant after the round's request: nothing
    # else of the round (nor of the harness) is interrupted.
    requests: "queue.SimpleQueue[Optional[float]]" = queue.SimpleQueue()
    main = threading.get_ident()

    def fire() -> None:
        while True:
            delay = requests.get()
            if delay is None:
                return
            time.sleep(delay)
            signal.pthread_kill(main, signal.SIGUSR1)

    previous = signal.signal(signal.SIGUSR1, handler)
    firer = threading.Thread(target=fire, daemon=True)
    firer.start()
    try:
        for _ in range(300):
            latch = _Latch()
            try:
                requests.put(random.uniform(0, 0.002))
                while True:
                    latch.wait(timeout)
            except Interrupted:
                pass
            reporter = threading.Thread(target=latch.set, daemon=True)
            reporter.start()
            reporter.join(10)
            assert not reporter.is_alive(), "the report of the end blocked"
            assert latch.wait(0)
    finally:
        requests.put(None)
        firer.join()
        signal.signal(signal.SIGUSR1, previous)


@needs_outcomes
def test_a_second_run_on_a_held_target_touches_nothing_and_says_why(server, tmp_path, recorder):
    path = tmp_path / "held.bin"
    url = server.url(f"/r/held?size={SIZE}&ranges=1&hold_at={HELD}&hold_gate=never")
    first = dravok.Download(url, path, ranges=5, progress=recorder)
    errors = []

    def second():
        recorder.wait_for(lambda p: p.downloaded >= 5 * HELD)
        try:
            dravok.download(server.url("/r/held2?size=1000&ranges=1"), path, ranges=2)
        except dravok.DownloadError as error:
            errors.append(error)
        first.stop()

    t = threading.Thread(target=second)
    t.start()
    with pytest.raises(dravok.DownloadStopped):
        first.run()
    t.join()
    (error,) = errors
    assert error.reason == dravok.Reason.TARGET_HELD and error.outcome.status == dravok.Status.FAILED
    assert error.text
    # The first run's bytes, not the second's.
    assert path.read_bytes() == pattern(0, HELD)


@pytest.mark.parametrize("kind", [SystemExit, KeyboardInterrupt, MemoryError])
def test_any_base_exception_of_the_callable_comes_back_from_run(server, tmp_path, kind):
    url = server.url(f"/r/base?size={SIZE}&ranges=1&hold_at={HELD}&hold_gate=never")

    def progress(p):
        if p.downloaded > 0:
            raise kind("out of the callable")

    with pytest.raises(kind):
        dravok.download(url, tmp_path / "base.bin", ranges=5, progress=progress)
    assert dravok.get(server.url("/r/after?body=alive")) == b"alive"
