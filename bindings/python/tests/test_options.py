"""A download's options: header lines, the speed limit, the sink, the time limit,
adaptive ranges, and how a run started (run info)."""

from __future__ import annotations

import os
import threading
import time
from typing import List

import pytest

import dravok
from conftest import header, pattern
from dravok import _native

SIZE = 500000  # five ranges of 100000 bytes
HELD = 8192  # each range's answer holds after this many bytes until its gate opens


def header_values(entry: dict, name: str) -> List[str]:
    return [value for key, value in entry["headers"] if key.lower() == name.lower()]


class Chunks:
    """A sink that keeps every chunk, and the thread each came on."""

    def __init__(self, fail_after: int = -1) -> None:
        self.chunks: List[bytes] = []
        self.threads = set()
        self.fail_after = fail_after

    def __call__(self, data: bytes) -> None:
        if len(self.chunks) == self.fail_after:
            raise LookupError("the sink gives up")
        self.chunks.append(data)
        self.threads.add(threading.get_ident())

    @property
    def body(self) -> bytes:
        return b"".join(self.chunks)


# ---- Header lines -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kind, headers",
    [
        ("ranges", ["X-One: first", "X-Two: second"]),
        ("ranges", {"X-One": "first", "X-Two": "second"}),
        ("sink", [b"X-One: first", "X-Two: second"]),
    ],
)
def test_every_request_carries_the_header_lines_in_order(server, tmp_path, kind, headers):
    request_id = f"hdr-{kind}-{type(headers).__name__}"
    url = server.url(f"/r/h?id={request_id}&size=300000&ranges=1")
    if kind == "ranges":
        dravok.download(url, tmp_path / "h.bin", ranges=3, headers=headers)
        assert (tmp_path / "h.bin").read_bytes() == pattern(0, 300000)
    else:
        sink = Chunks()
        dravok.download(url, None, headers=headers, sink=sink)
        assert sink.body == pattern(0, 300000)
    log = server.log(request_id)
    # The probe and every range (or the stream).
    assert {e["method"] for e in log} == {"HEAD", "GET"}
    assert len([e for e in log if e["method"] == "GET"]) == (3 if kind == "ranges" else 1)
    for entry in log:
        names = [key.lower() for key, _ in entry["headers"]]
        assert header_values(entry, "X-One") == ["first"]
        assert header_values(entry, "X-Two") == ["second"]
        assert names.index("x-one") < names.index("x-two")


def test_a_user_agent_line_replaces_the_librarys(server, tmp_path):
    url = server.url("/r/ua?id=ua&size=1000&ranges=1")
    dravok.download(url, tmp_path / "ua.bin", ranges=1, headers={"User-Agent": "dravok-tests/1"})
    for entry in server.log("ua"):
        assert header_values(entry, "User-Agent") == ["dravok-tests/1"]


REFUSED_LINES = [
    "no colon here",
    "X-Bad: one\r\nX-Smuggled: two",
    "X-Bell: \a",
    "Range: bytes=0-1",  # the library sets it itself
    "host: elsewhere",
]


@pytest.mark.parametrize("line", REFUSED_LINES)
def test_a_refused_header_line_raises_before_any_request(server, tmp_path, line):
    request_id = f"refused-{REFUSED_LINES.index(line)}"
    url = server.url(f"/r/bad?id={request_id}&size=1000&ranges=1")
    with pytest.raises(ValueError) as caught:
        dravok.download(url, tmp_path / "bad.bin", headers=[line])
    assert repr(line) in str(caught.value)
    assert server.log(request_id) == []
    assert os.listdir(tmp_path) == []


# ---- The speed limit, measured where the bytes leave the server ---------------------------------

LIMIT = 2_000_000
# The window of the measure, from the first body byte the server sent: it starts once the
# socket buffers have filled (then each byte sent is one the client took) and lasts seconds.
WINDOW_FROM_MS = 2000
WINDOW_TO_MS = 7000
LONG_SIZE = 60_000_000  # far more than the window takes at the limit


def first_sent(log: List[dict]) -> int:
    starts = [e["sent_at"][0][0] for e in log if e["method"] == "GET" and e["sent_at"]]
    return min(starts) if starts else -1


def last_sample(log: List[dict]) -> int:
    ends = [e["sent_at"][-1][0] for e in log if e["method"] == "GET" and e["sent_at"]]
    return max(ends) if ends else -1


def server_rate(log: List[dict], start: int, end: int) -> float:
    """Bytes per second the server sent for the logged GETs, summed, in [start, end] (its ms).

    The slope of a least-squares line through the bytes sent every 100 ms: what the
    sockets hold swings by a megabyte or more over five connections (the system sizes
    their buffers as it goes), which two end points alone would read as pace.
    """

    def sent_by(samples: List[list], t: int) -> int:
        sent = 0
        for at, count in samples:
            if at > t:
                break
            sent = count
        return sent

    times = list(range(start, end + 1, 100))
    sent = [sum(sent_by(e["sent_at"], t) for e in log if e["method"] == "GET") for t in times]
    mean_t, mean_s = sum(times) / len(times), sum(sent) / len(sent)
    covariance = sum((t - mean_t) * (b - mean_s) for t, b in zip(times, sent))
    variance = sum((t - mean_t) ** 2 for t in times)
    return covariance / variance * 1000.0


@pytest.mark.parametrize("kind", ["five ranges", "sink"])
def test_a_speed_limit_holds_within_ten_percent(server, tmp_path, kind):
    request_id = "rate-" + kind.replace(" ", "")
    url = server.url(f"/r/rate?id={request_id}&size={LONG_SIZE}&ranges=1&chunk=16384")
    received = [0]

    def count(data: bytes) -> None:
        received[0] += len(data)

    if kind == "sink":
        task = dravok.Download(url, None, speed_limit=LIMIT, sink=count, time_limit=0)
    else:
        task = dravok.Download(url, tmp_path / "rate.bin", ranges=5, speed_limit=LIMIT)
    errors: List[BaseException] = []

    def run() -> None:
        try:
            task.run()
        except BaseException as error:  # noqa: B902 - looked at below
            errors.append(error)

    runner = threading.Thread(target=run)
    runner.start()
    # Until the window has passed on the server's side.
    deadline = time.monotonic() + 60
    first = -1
    while time.monotonic() < deadline:
        log = server.log(request_id)
        first = first if first >= 0 else first_sent(log)
        if first >= 0 and last_sample(log) >= first + WINDOW_TO_MS:
            break
        time.sleep(0.2)
    task.stop()
    runner.join()
    assert first >= 0 and last_sample(server.log(request_id)) >= first + WINDOW_TO_MS
    (error,) = errors
    assert isinstance(error, dravok.DownloadStopped)
    log = server.log(request_id)
    assert len([e for e in log if e["method"] == "GET"]) == (5 if kind == "five ranges" else 1)
    rate = server_rate(log, first + WINDOW_FROM_MS, first + WINDOW_TO_MS)
    assert abs(rate - LIMIT) <= LIMIT * 0.10, f"{rate:.0f} bytes/s under a limit of {LIMIT}"


# ---- The sink ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "query, total",
    [
        ("size=300000&chunk=999", 300000),
        # No length stated (a chunked body): a sink takes it, whatever its size.
        ("size=300000&nolength=1&chunk=999", 0),
        ("size=0", 0),
    ],
)
def test_a_sink_receives_every_byte_in_order_and_no_file_is_made(server, tmp_path, query, total):
    sink = Chunks()
    before = os.listdir(tmp_path)
    outcome = dravok.download(server.url("/r/sink?" + query), None, sink=sink)
    size = int(query.split("size=")[1].split("&")[0])
    assert sink.body == pattern(0, size)
    if size:
        assert len(sink.chunks) > 1 and all(sink.chunks)
    assert outcome.status == dravok.Status.FINISHED and outcome.reason == dravok.Reason.NONE
    assert (outcome.downloaded, outcome.total) == (size, total)
    assert outcome.run_info is None  # a single stream has no run info
    # Called on the package's stream thread, never on the caller's.
    assert threading.get_ident() not in sink.threads
    assert os.listdir(tmp_path) == before


def test_a_sink_with_a_path_leaves_the_path_alone(server, tmp_path):
    path = tmp_path / "kept.bin"
    path.write_bytes(b"the host's own")
    sink = Chunks()
    dravok.download(server.url("/r/keep?size=5000"), path, sink=sink)
    assert sink.body == pattern(0, 5000)
    assert path.read_bytes() == b"the host's own"
    assert sorted(os.listdir(tmp_path)) == ["kept.bin"]


@pytest.mark.parametrize("kind", [LookupError, KeyboardInterrupt, SystemExit])
def test_an_exception_in_the_sink_ends_the_transfer_and_is_raised_again(server, tmp_path, kind):
    class Failing(Chunks):
        calls = 0

        def __call__(self, data: bytes) -> None:
            self.calls += 1
            if len(self.chunks) == 3:
                raise kind("the sink gives up")
            super().__call__(data)

    sink = Failing()
    url = server.url("/r/sfail?id=sfail-" + kind.__name__ + "&size=400000&chunk=1000&gap_ms=1")
    with pytest.raises(kind):
        dravok.download(url, None, sink=sink)
    # Not called again after it raised: the transfer ended there.
    assert sink.calls == 4 and len(sink.chunks) == 3
    assert sink.body == pattern(0, len(sink.body))
    assert len(sink.body) < 400000
    assert os.listdir(tmp_path) == []
    # The interpreter and the library go on.
    again = Chunks()
    dravok.download(server.url("/r/after?size=1000"), None, sink=again)
    assert again.body == pattern(0, 1000)


@pytest.mark.parametrize("where", ["another thread", "the sink"])
def test_a_sink_run_stopped(server, where):
    url = server.url(f"/r/sstop?size={SIZE}&hold_at={HELD}&hold_gate=never")
    got = threading.Event()
    sink_bytes = bytearray()

    def sink(data: bytes) -> None:
        sink_bytes.extend(data)
        if len(sink_bytes) >= HELD:
            got.set()
            if where == "the sink":
                task.stop()

    task = dravok.Download(url, None, sink=sink)
    stopper = threading.Thread(target=lambda: got.wait(60) and task.stop())
    if where == "another thread":
        stopper.start()
    with pytest.raises(dravok.DownloadStopped) as caught:
        task.run()
    if where == "another thread":
        stopper.join()
    assert bytes(sink_bytes) == pattern(0, HELD)
    assert caught.value.outcome.status == dravok.Status.STOPPED
    assert caught.value.reason == dravok.Reason.STOPPED


def test_a_sink_stream_that_runs_out_of_its_time_limit_fails_as_a_timeout(server):
    # 40000 bytes a second for 200000 bytes: five seconds, against a limit of one.
    url = server.url("/r/slow?size=200000&rate=40000")
    sink = Chunks()
    started = time.monotonic()
    with pytest.raises(dravok.DownloadError) as caught:
        dravok.download(url, None, sink=sink, time_limit=1)
    assert time.monotonic() - started < 4
    assert (caught.value.reason, caught.value.curl_code) == (dravok.Reason.TIMEOUT, 28)
    assert caught.value.outcome.status == dravok.Status.FAILED
    assert 0 < len(sink.body) < 200000 and sink.body == pattern(0, len(sink.body))


# ---- How a run started -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "second_etag, continued, dropped",
    [
        ('"v1"', 5, dravok.StateDropped.NONE),
        # The server's file changed meanwhile: the state is dropped, the run starts afresh.
        ('"v2"', 0, dravok.StateDropped.ETAG),
    ],
)
def test_run_info_tells_a_continued_run_from_a_fresh_one(
    server, tmp_path, recorder, second_etag, continued, dropped
):
    tag = second_etag.strip('"')
    gate = f"runinfo-{tag}"
    path = tmp_path / "again.bin"
    first_url = server.url(
        f"/r/ri?id=ri-{tag}&size={SIZE}&ranges=1&h=ETag:%22v1%22&hold_at={HELD}&hold_gate={gate}"
    )
    first = dravok.Download(first_url, path, ranges=5, keep_segments=True, progress=recorder)
    stopper = threading.Thread(
        target=lambda: recorder.wait_for(lambda p: p.downloaded >= 5 * HELD) and first.stop()
    )
    stopper.start()
    with pytest.raises(dravok.DownloadStopped) as caught:
        first.run()
    stopper.join()
    # A fresh run, as read at its end.
    assert caught.value.outcome.run_info == dravok.RunInfo(
        0, 0, dravok.StateDropped.NONE, 0, dravok.ServerRanges.TAKEN
    )
    assert first.run_info() == caught.value.outcome.run_info

    server.open_gate(gate)
    seen: List[dravok.RunInfo] = []
    second_url = server.url(
        f"/r/ri?id=ri2-{tag}&size={SIZE}&ranges=1&h=ETag:{second_etag.replace(chr(34), '%22')}"
    )
    second = dravok.Download(
        second_url, path, ranges=5, resume=True, progress=lambda p: seen.append(second.run_info())
    )
    outcome = second.run()
    assert path.read_bytes() == pattern(0, SIZE)
    info = outcome.run_info
    assert info is not None and second.run_info() == info
    assert (info.continued_ranges, info.state_dropped, info.continued) == (
        continued,
        dropped,
        continued > 0,
    )
    assert info.kept_bytes == (5 * HELD if continued else 0)
    assert info.ranges_running == 0  # read at the end
    # Read in the progress callable, during the run: settled from the first report on.
    assert seen and all(
        (s.kept_bytes, s.continued_ranges, s.state_dropped)
        == (info.kept_bytes, info.continued_ranges, info.state_dropped)
        for s in seen
    )


def test_run_info_shows_the_ranges_under_way(server, tmp_path, recorder):
    gate = "underway"
    url = server.url(f"/r/uw?size={SIZE}&ranges=1&hold_at={HELD}&hold_gate={gate}")
    task = dravok.Download(url, tmp_path / "uw.bin", ranges=5, progress=recorder)
    assert task.run_info() is None  # before any run
    running: List[int] = []

    def watch() -> None:
        recorder.wait_for(lambda p: p.downloaded >= 5 * HELD)
        running.append(task.run_info().ranges_running)
        server.open_gate(gate)

    watcher = threading.Thread(target=watch)
    watcher.start()
    task.run()
    watcher.join()
    assert running == [5]


@pytest.mark.parametrize(
    "query, reason",
    [
        # The server takes no ranges: a strict resume keeps the target and says why.
        ("size=20000", dravok.Reason.NO_RANGES),
        # The target is longer than the resource, and no state vouches for it.
        ("size=2000&ranges=1", dravok.Reason.TARGET_LONGER),
    ],
)
def test_a_strict_resume_that_cannot_continue_touches_nothing(server, tmp_path, query, reason):
    path = tmp_path / "strict.bin"
    held = b"the host's bytes" * 256  # 4096 bytes, none of them the resource's
    path.write_bytes(held)
    task = dravok.Download(
        server.url("/r/strict?" + query), path, ranges=2, resume=True, strict_resume=True
    )
    with pytest.raises(dravok.DownloadError) as caught:
        task.run()
    assert caught.value.reason == reason and caught.value.text
    assert path.read_bytes() == held and sorted(os.listdir(tmp_path)) == ["strict.bin"]
    expected = {dravok.Reason.NO_RANGES: dravok.ServerRanges.NONE}.get(reason, dravok.ServerRanges.TAKEN)
    assert caught.value.outcome.run_info.server_ranges == expected


# ---- Adaptive ranges ---------------------------------------------------------------------------


def test_adaptive_ranges_split_the_slow_range(server, tmp_path):
    # The answer from the file's start goes at 500 kB/s, the other at full speed: once the
    # fast range ends, its connection takes the back part of the slow one.
    size = 2 * 1024 * 1024
    url = server.url(f"/r/ad?id=adaptive&size={size}&ranges=1&rate_first=500000")
    outcome = dravok.download(url, tmp_path / "ad.bin", ranges=2, adaptive=True)
    assert outcome.status == dravok.Status.FINISHED
    assert (tmp_path / "ad.bin").read_bytes() == pattern(0, size)
    starts = sorted(int(header(e, "Range")[6:].split("-")[0]) for e in server.gets("adaptive"))
    assert len(starts) >= 3 and starts[0] == 0
    # A range that begins inside the first half: the slow range's back part.
    assert any(0 < s < size // 2 for s in starts), starts


@pytest.mark.parametrize("adaptive, gets", [(True, 1), (False, 5)])
def test_a_small_file_goes_in_one_range_when_adaptive(server, tmp_path, adaptive, gets):
    request_id = f"small-{adaptive}"
    url = server.url(f"/r/sm?id={request_id}&size={SIZE}&ranges=1")
    dravok.download(url, tmp_path / "sm.bin", ranges=5, adaptive=adaptive)
    assert (tmp_path / "sm.bin").read_bytes() == pattern(0, SIZE)
    assert len(server.gets(request_id)) == gets


# ---- Arguments and an older library ------------------------------------------------------------


@pytest.mark.parametrize(
    "arguments, error",
    [
        (dict(path=None), ValueError),  # no sink, no path
        (dict(time_limit=5), ValueError),  # a time limit is the sink's stream's
        (dict(sink=print, resume=True), ValueError),
        (dict(sink=print, keep_segments=True), ValueError),
        (dict(sink=print, adaptive=True), ValueError),
        (dict(sink=print, strict_resume=True), ValueError),
        (dict(sink="not callable"), TypeError),
        (dict(speed_limit=-1), ValueError),
        (dict(speed_limit=1.5), ValueError),
        (dict(sink=print, time_limit=-1), ValueError),
        (dict(headers="X-One: a single string"), TypeError),
        (dict(headers=[7]), TypeError),
    ],
)
def test_arguments_that_make_no_sense_are_refused(arguments, error):
    arguments = {"path": "x.bin", **arguments}
    with pytest.raises(error):
        dravok.Download("http://127.0.0.1:1/", **arguments)


@pytest.mark.parametrize(
    "export, arguments",
    [
        ("CURLDownload_AddHeader", dict(headers=["X-One: 1"])),
        ("CURLDownload_SetSpeedLimit", dict(speed_limit=1000)),
        ("CURLDownload_SetAdaptiveRanges", dict(adaptive=True)),
        ("CURLDownload_SetStrictResume", dict(resume=True, strict_resume=True)),
        ("CURLDownload_SetSink", dict(path=None, sink=print)),
        ("CURLDownload_SetTimeLimit", dict(path=None, sink=print, time_limit=3)),
    ],
)
def test_an_option_a_library_lacks_raises_before_any_request(
    server, tmp_path, monkeypatch, export, arguments
):
    lib = _native.library()
    monkeypatch.setattr(lib, export, None)
    request_id = "old-" + export
    arguments = {"path": tmp_path / "old.bin", **arguments}
    with pytest.raises(NotImplementedError):
        dravok.download(server.url(f"/r/old?id={request_id}&size=1000"), **arguments)
    assert server.log(request_id) == [] and os.listdir(tmp_path) == []


def test_without_run_info_a_run_still_serves(server, tmp_path, monkeypatch):
    monkeypatch.setattr(_native.library(), "CURLDownload_GetRunInfo", None)
    task = dravok.Download(server.url("/r/nori?size=20000&ranges=1"), tmp_path / "n.bin", ranges=2)
    assert task.run().run_info is None and task.run_info() is None


def test_ctrl_c_stops_a_sink_run_while_the_server_sends_nothing(server, tmp_path):
    from conftest import ROOT, interrupt_child

    # The server holds the body after HELD bytes: the sink is not called again, and
    # Ctrl-C must still reach the caller's wait.
    url = server.url(f"/r/sint?size={SIZE}&hold_at={HELD}&hold_gate=never")
    script = f"""
import sys
sys.path.insert(0, {str(ROOT / 'bindings' / 'python')!r})
import dravok
got = bytearray()
def sink(data):
    if len(got) < {HELD} <= len(got) + len(data):
        print("held", flush=True)
    got.extend(data)
try:
    dravok.download({url!r}, None, sink=sink, time_limit=0)
except KeyboardInterrupt:
    print("interrupted", bytes(got) == dravok_prefix, flush=True)
"""
    script = script.replace("dravok_prefix", repr(pattern(0, HELD)))
    done = interrupt_child(script, "held", "the sink got nothing in 60 s")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["interrupted", "True"]
    assert os.listdir(tmp_path) == []
