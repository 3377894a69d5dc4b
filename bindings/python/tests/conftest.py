"""Fixtures: the built library and the project's loopback test server.

DRAVOK_LIBRARY names the library under test (CTest sets it to the build's
libdravok.so), DRAVOK_TESTSERVER the server program (tests/server); both
default to the release build of this checkout.
"""

from __future__ import annotations

import json
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request
from pathlib import Path
from typing import Callable, Iterator, List, Optional

import pytest

ROOT = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "bindings" / "python"))
os.environ.setdefault("DRAVOK_LIBRARY", str(ROOT / "build" / "release" / "src" / "libdravok.so"))

import dravok  # noqa: E402

SERVER = os.environ.get(
    "DRAVOK_TESTSERVER", str(ROOT / "build" / "release" / "tests" / "server" / "dravok-testserver")
)


def interrupt_child(script: str, ready: str, waiting: str) -> subprocess.CompletedProcess:
    """Runs `script` in a child Python, sends it SIGINT once it prints `ready`, and gives
    its end. A child that never reports fails with `waiting` instead of blocking the suite."""
    import select
    import signal

    child = subprocess.Popen(
        [sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        assert select.select([child.stdout], [], [], 60)[0], waiting
        assert child.stdout.readline().strip() == ready
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    return subprocess.CompletedProcess(child.args, child.returncode, out, err)


def pattern(offset: int, n: int) -> bytes:
    """The server's body bytes (tests/support/pattern.h) from `offset`."""
    mask = (1 << 64) - 1
    out = bytearray(n)
    for k in range(n):
        x = ((offset + k + 1) * 0x9E3779B97F4A7C15) & mask
        x ^= x >> 31
        x = (x * 0xBF58476D1CE4E5B9) & mask
        x ^= x >> 29
        out[k] = (x >> 24) & 0xFF
    return bytes(out)


# The TLS server's certificate, made by the build beside the server (tests/support).
TEST_CERT = Path(SERVER).parent.parent / "support" / "test-cert.pem"
TEST_KEY = Path(SERVER).parent.parent / "support" / "test-key.pem"


class Server:
    """One dravok-testserver process: /r/... routes with query words, /__log, /__open."""

    def __init__(self, tls: bool = False) -> None:
        args = [SERVER] + (["--tls", str(TEST_CERT), str(TEST_KEY)] if tls else [])
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=None)
        assert self.process.stdout is not None
        line = self.process.stdout.readline().decode()
        if not line.startswith("PORT "):
            self.process.kill()
            raise RuntimeError(f"{SERVER} said {line!r}, not PORT <n>")
        self.tls = tls
        self.base = f"{'https' if tls else 'http'}://127.0.0.1:{int(line.split()[1])}"

    def url(self, path: str) -> str:
        return self.base + path

    def _control(self, path: str) -> bytes:
        # The control routes are not what is tested: no certificate check.
        context = ssl._create_unverified_context() if self.tls else None
        with urllib.request.urlopen(self.base + path, timeout=30, context=context) as answer:
            return answer.read()

    def log(self, request_id: str) -> List[dict]:
        return json.loads(self._control("/__log?id=" + urllib.parse.quote(request_id)))

    def gets(self, request_id: str) -> List[dict]:
        return [e for e in self.log(request_id) if e["method"] == "GET"]

    def open_gate(self, gate: str) -> None:
        self._control("/__open?gate=" + urllib.parse.quote(gate))

    def stop(self) -> None:
        assert self.process.stdin is not None
        self.process.stdin.close()  # the server ends at its stdin's EOF
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def header(entry: dict, name: str) -> Optional[str]:
    for key, value in entry["headers"]:
        if key.lower() == name.lower():
            return value
    return None


@pytest.fixture(scope="session")
def server() -> Iterator[Server]:
    s = Server()
    yield s
    s.stop()


class Recorder:
    """Progress reports as they arrive, with a wait for one that matches."""

    def __init__(self) -> None:
        self.reports: List[dravok.Progress] = []
        self.threads: List[int] = []
        self._changed = threading.Condition()

    def __call__(self, progress: dravok.Progress) -> None:
        with self._changed:
            self.reports.append(progress)
            self.threads.append(threading.get_ident())
            self._changed.notify_all()

    def wait_for(self, test: Callable[[dravok.Progress], bool], timeout: float = 60) -> bool:
        deadline = time.monotonic() + timeout
        with self._changed:
            while not any(test(p) for p in self.reports):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._changed.wait(left)
            return True


@pytest.fixture(scope="session")
def tls_server() -> Iterator[Server]:
    """A TLS server whose certificate no system trusts: verification fails."""
    s = Server(tls=True)
    yield s
    s.stop()


@pytest.fixture
def recorder() -> Recorder:
    return Recorder()
