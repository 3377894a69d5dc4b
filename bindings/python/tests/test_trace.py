"""The trace handler as a Python callable."""

from __future__ import annotations

import threading

import pytest

import dravok


@pytest.fixture
def lines():
    got = []
    threads = set()
    lock = threading.Lock()

    def handler(line):
        with lock:
            got.append(line)
            threads.add(threading.get_ident())

    dravok.set_trace_handler(handler)
    yield got, threads
    dravok.set_trace_handler(None)


def test_lines_arrive_as_text_from_the_librarys_threads(server, tmp_path, lines):
    got, threads = lines
    assert dravok.trace_handler() is not None
    dravok.get(server.url("/r/t?body=traced-body"))
    assert "traced-body" in got  # a page's body is traced as one line
    dravok.download(server.url("/r/t?size=30000&ranges=1"), tmp_path / "t.bin", ranges=3)
    # The Chinese of the library's texts arrives decoded.
    assert any(line.endswith("下载完成,保存路径： " + str(tmp_path / "t.bin")) for line in got)
    # Also from the download's own threads.
    assert len(threads) > 1


def test_a_handler_that_raises_harms_no_call(server, capfd):
    def broken(line):
        raise RuntimeError("broken handler")

    dravok.set_trace_handler(broken)
    try:
        assert dravok.get(server.url("/r/t?body=still-fine")) == b"still-fine"
    finally:
        dravok.set_trace_handler(None)
    assert "broken handler" in capfd.readouterr().err


def test_none_detaches_the_handler(server):
    got = []
    dravok.set_trace_handler(got.append)
    dravok.set_trace_handler(None)
    assert dravok.trace_handler() is None
    dravok.get(server.url("/r/t?body=unseen"))
    assert got == []


def test_a_handler_must_be_callable():
    with pytest.raises(TypeError):
        dravok.set_trace_handler("not callable")
