"""Finding the library, and a library without the outcome exports."""

from __future__ import annotations

import ctypes
import os
import shutil
import subprocess
import sys

import pytest

import dravok
from conftest import ROOT
from dravok import _native

PACKAGE = ROOT / "bindings" / "python"


def run_python(code, env_library=None, path=PACKAGE, cwd=None):
    env = {k: v for k, v in os.environ.items() if k != "DRAVOK_LIBRARY"}
    if env_library is not None:
        env["DRAVOK_LIBRARY"] = env_library
    return subprocess.run(
        [sys.executable, "-c", f"import sys; sys.path.insert(0, {str(path)!r})\n" + code],
        capture_output=True, text=True, timeout=60, env=env, cwd=cwd,
    )


LIBRARY = os.environ["DRAVOK_LIBRARY"]


def test_the_environment_variable_names_the_library():
    done = run_python("import dravok; print(dravok.load().path)", env_library=LIBRARY)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == LIBRARY


def test_an_argument_names_the_library():
    done = run_python(f"import dravok; print(dravok.load({LIBRARY!r}).path)")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == LIBRARY


def test_a_copy_beside_the_package_is_found(tmp_path):
    shutil.copytree(PACKAGE / "dravok", tmp_path / "dravok")
    shutil.copy(LIBRARY, tmp_path / "dravok" / "libdravok.so.1")
    done = run_python("import dravok; print(dravok.load().path)", path=tmp_path, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(tmp_path / "dravok" / "libdravok.so.1")


@pytest.mark.parametrize("where", ["a file that is no library", "a missing file"])
def test_no_library_raises_saying_how_to_name_one(tmp_path, where):
    bogus = tmp_path / "libdravok.so"
    if where == "a file that is no library":
        bogus.write_text("not a library")
    done = run_python(
        "import dravok\n"
        "try:\n    dravok.get('http://127.0.0.1:1/')\n"
        "except dravok.LibraryNotFoundError as e:\n    print('refused:', e)\n",
        env_library=str(bogus),
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("refused:") and str(bogus) in done.stdout


def test_importing_loads_nothing():
    done = run_python("import dravok, dravok._native as n; print(n.loaded())")
    assert done.stdout.strip() == "None"


def test_the_records_have_the_headers_layout():
    assert ctypes.sizeof(_native.CURLOutcome) == 268
    assert ctypes.sizeof(_native.DownloadStateInfo) == 40
    assert ctypes.sizeof(_native.DownloadRunInfo) == 24
    assert _native.DownloadRunInfo.rangesRunning.offset == 16
    assert ctypes.sizeof(_native.DownloadInfo) == (56 if ctypes.sizeof(ctypes.c_void_p) == 8 else 48)
    assert _native.DownloadInfo.percent.offset == (24 if ctypes.sizeof(ctypes.c_void_p) == 8 else 16)


@pytest.fixture
def without_outcomes(monkeypatch):
    lib = _native.library()
    monkeypatch.setattr(lib, "CURL_GetLastOutcome", None)
    monkeypatch.setattr(lib, "CURLDownload_GetOutcome", None)
    return lib


def test_a_library_without_outcomes_still_serves(server, tmp_path, without_outcomes):
    assert dravok.get(server.url("/r/o?body=old")) == b"old"
    assert dravok.get(server.url("/r/o?size=0")) == b""  # empty, not failed
    assert dravok.file_size(server.url("/r/o?size=77")) == 77
    outcome = dravok.download(server.url("/r/o?size=20000&ranges=1"), tmp_path / "o.bin", ranges=2)
    assert outcome.reason == dravok.Reason.NONE and outcome.status == dravok.Status.FINISHED
    with pytest.raises(dravok.DravokError) as caught:
        dravok.get("http://127.0.0.1:1/")
    assert caught.value.reason == dravok.Reason.UNKNOWN
    # The reason guessed from libcurl's code of the range.
    with pytest.raises(dravok.DownloadHTTPError) as caught:
        dravok.download(server.url("/r/o?status=404"), tmp_path / "o404.bin")
    assert caught.value.curl_code == 22 and caught.value.reason == dravok.Reason.HTTP_STATUS


@pytest.mark.parametrize(
    "document", ["bindings/python/README.md", "README.md", "docs/python.md"]
)
def test_the_documents_python_examples_compile(document):
    import re

    text = (ROOT / document).read_text()
    blocks = re.findall(r"```python\n(.*?)```", text, re.S)
    for block in blocks:
        compile(block, document, "exec")
    assert blocks or document == "docs/python.md"


def test_the_package_has_the_projects_version():
    import re

    header = (ROOT / "include" / "dravok.h").read_text()
    parts = [re.search(rf"#define DRAVOK_VERSION_{p} (\d+)", header).group(1) for p in ("MAJOR", "MINOR", "PATCH")]
    pyproject = (PACKAGE / "pyproject.toml").read_text()
    assert dravok.__version__ == ".".join(parts)
    assert f'\nversion = "{dravok.__version__}"\n' in pyproject


def test_the_reasons_and_places_are_the_headers():
    import re

    header = (ROOT / "include" / "dravok.h").read_text()
    for prefix, enum, extra in (
        ("DRAVOK_REASON_", dravok.Reason, {"UNKNOWN": -1}),
        ("DRAVOK_STATE_", dravok.StatePlace, {}),
        ("DRAVOK_STATUS_", dravok.Status, {}),
        ("DRAVOK_DROPPED_", dravok.StateDropped, {}),
        ("DRAVOK_RANGES_", dravok.ServerRanges, {}),
    ):
        defined = {m.group(1): int(m.group(2)) for m in re.finditer(rf"#define {prefix}(\w+) (\d+)", header)}
        assert defined, prefix
        assert {e.name: e.value for e in enum} == {**defined, **extra}, prefix
    assert dravok.MAX_CONNECTIONS == int(re.search(r"#define DRAVOK_MAX_CONNECTIONS (\d+)", header).group(1))


def test_every_export_of_the_header_has_a_prototype():
    import re

    header = (ROOT / "include" / "dravok.h").read_text()
    exported = set(re.findall(r"DRAVOK_API [^;]*?DRAVOK_CALL\s+(\w+)\s*\(", header))
    assert exported
    assert exported == set(_native._PROTOTYPES) | set(_native._OPTIONAL_PROTOTYPES)
