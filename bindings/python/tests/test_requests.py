"""The one-shot calls and the posts against the loopback server."""

from __future__ import annotations

import json
import os
import threading
import urllib.parse
from pathlib import Path

import pytest

import dravok
from conftest import ROOT, header, pattern

# The reasons are exports of the library built here once its header declares them.
HAS_OUTCOMES = "CURL_GetLastOutcome" in (ROOT / "include" / "dravok.h").read_text()
needs_outcomes = pytest.mark.skipif(not HAS_OUTCOMES, reason="this library reports no outcomes")

REFUSED = "http://127.0.0.1:1/r/x"  # nothing listens on port 1


@pytest.mark.parametrize(
    "query, expected",
    [
        ("body=hello", b"hello"),
        ("bodyhex=00ff0041", b"\x00\xff\x00A"),  # zero bytes inside are kept
        ("size=0", b""),  # an empty body is b"", not a failure
        ("size=300000", pattern(0, 300000)),
        ("size=2000&nolength=1&chunk=100", pattern(0, 2000)),
        ("redirect=2&size=10", pattern(0, 10)),
    ],
)
def test_get_returns_the_body(server, query, expected):
    assert dravok.get(server.url("/r/page?" + query)) == expected


@needs_outcomes
@pytest.mark.parametrize("status, body", [(404, b"nothing here"), (500, b"broken"), (410, b"")])
def test_get_raises_for_an_error_status_with_status_and_body(server, status, body):
    query = f"status={status}" + (f"&body={urllib.parse.quote(body)}" if body else "&size=0")
    with pytest.raises(dravok.HTTPError) as caught:
        dravok.get(server.url("/r/err?" + query))
    assert caught.value.status == status
    assert caught.value.http_status == status
    assert caught.value.body == body
    assert caught.value.reason == dravok.Reason.HTTP_STATUS
    assert str(status) in str(caught.value)


@needs_outcomes
@pytest.mark.parametrize(
    "where, reason, curl_code, word",
    [
        ("refused", dravok.Reason.NETWORK, 7, "connect"),  # CURLE_COULDNT_CONNECT
        ("tls", dravok.Reason.TLS, 60, "certificate"),  # CURLE_PEER_FAILED_VERIFICATION
        ("ftp", dravok.Reason.URL, 1, "protocol"),  # CURLE_UNSUPPORTED_PROTOCOL
        ("short", dravok.Reason.SHORT_BODY, 18, "transfer"),  # CURLE_PARTIAL_FILE
    ],
)
def test_a_failed_transfer_raises_with_libcurls_code_and_text(
    server, tls_server, where, reason, curl_code, word
):
    url = {
        "refused": REFUSED,
        "tls": tls_server.url("/r/tls?body=x"),
        "ftp": "ftp://127.0.0.1:1/x",
        "short": server.url("/r/short?size=100000&after=1000"),
    }[where]
    with pytest.raises(dravok.DravokError) as caught:
        dravok.get(url)
    error = caught.value
    assert not isinstance(error, dravok.HTTPError)
    assert (error.reason, error.curl_code) == (reason, curl_code)
    assert error.http_status == (200 if where == "short" else 0)
    assert word in error.text.lower()


@needs_outcomes
def test_each_thread_raises_for_its_own_call(server):
    # Outcomes are per thread: a 404 and a refused connection at once.
    results = {}

    def call(name, url):
        try:
            dravok.get(url)
            results[name] = None
        except dravok.DravokError as error:
            results[name] = error

    gate = "per-thread"
    threads = [
        threading.Thread(target=call, args=("404", server.url(f"/r/t?status=404&body=x&gate={gate}"))),
        threading.Thread(target=call, args=("refused", REFUSED)),
    ]
    for t in threads:
        t.start()
    threads[1].join()
    server.open_gate(gate)
    threads[0].join()
    assert isinstance(results["404"], dravok.HTTPError) and results["404"].status == 404
    assert results["refused"].reason == dravok.Reason.NETWORK


@pytest.mark.parametrize(
    "query, expected",
    [
        ("size=1234", 1234),
        ("size=5000000000&head_length=5000000000", 5000000000),  # past 32 bits
        ("size=0", 0),
        ("size=100&nolength=1", None),  # no length stated
    ],
)
def test_file_size(server, query, expected):
    assert dravok.file_size(server.url("/r/size?" + query)) == expected


@needs_outcomes
def test_file_size_raises_for_an_error_status(server):
    with pytest.raises(dravok.HTTPError) as caught:
        dravok.file_size(server.url("/r/size?status=404&body=gone"))
    assert caught.value.status == 404


def test_headers_hold_every_block_as_sent(server):
    text = dravok.headers(server.url("/r/h?redirect=1&size=7&h=X-Dravok:%C3%A9t%C3%A9"))
    blocks = [b for b in text.split("\r\n\r\n") if b]
    assert blocks[0].startswith("HTTP/1.1 302")
    assert blocks[1].startswith("HTTP/1.1 200")
    # Every byte kept: the UTF-8 of "été", one character per byte.
    assert "X-Dravok: " + "été".encode().decode("iso-8859-1") in blocks[1]


def test_headers_of_an_error_status_are_an_answer(server):
    assert dravok.headers(server.url("/r/h?status=404")).startswith("HTTP/1.1 404")


def test_get_file_into_a_path_beyond_the_basic_plane(server, tmp_path):
    # The UTF-16 of the path has a surrogate pair: 4-byte c_wchar would break it.
    path = tmp_path / "Grüße-𝄞.bin"
    dravok.get_file(server.url("/r/file?size=70000"), path)
    assert path.read_bytes() == pattern(0, 70000)
    assert os.listdir(tmp_path) == ["Grüße-𝄞.bin"]


def test_get_file_into_a_bytes_path(server, tmp_path):
    # Bytes that are no UTF-8 name the file through the narrow export.
    path = os.fsencode(tmp_path) + b"/raw-\xff.bin"
    dravok.get_file(server.url("/r/file?size=100"), path)
    with open(path, "rb") as f:
        assert f.read() == pattern(0, 100)


@needs_outcomes
def test_get_file_raises_for_an_error_status_and_keeps_the_page(server, tmp_path):
    path = tmp_path / "err.html"
    with pytest.raises(dravok.HTTPError) as caught:
        dravok.get_file(server.url("/r/file?status=404&body=missing"), str(path))
    assert caught.value.status == 404
    assert path.read_bytes() == b"missing"


@needs_outcomes
def test_get_file_into_a_missing_folder_raises_a_local_file_reason(server, tmp_path):
    with pytest.raises(dravok.DravokError) as caught:
        dravok.get_file(server.url("/r/file?size=10"), tmp_path / "no" / "such" / "f")
    assert caught.value.reason == dravok.Reason.LOCAL_FILE


def test_form_post_sends_fields_and_files(server, tmp_path):
    upload = tmp_path / "report.bin"
    upload.write_bytes(pattern(0, 5000))
    answer = dravok.post(
        server.url("/r/form?id=form&body=thanks"),
        fields=[("title", "Grüße"), ("tag", "a"), ("tag", "b")],
        files={"upload": upload},
    )
    assert answer == b"thanks"
    (entry,) = server.log("form")
    assert entry["method"] == "POST" and entry["multipart"]
    parts = [(p["name"], bytes.fromhex(p["content_hex"]), p["filename"]) for p in entry["parts"]]
    assert parts == [
        ("title", "Grüße".encode(), ""),  # sent as UTF-8
        ("tag", b"a", ""),
        ("tag", b"b", ""),
        ("upload", pattern(0, 5000), "report.bin"),
    ]


@needs_outcomes
def test_form_post_of_an_unreadable_file_raises(server, tmp_path):
    with pytest.raises(dravok.DravokError) as caught:
        dravok.post(server.url("/r/form?body=x"), files={"f": tmp_path / "missing"})
    assert caught.value.reason == dravok.Reason.LOCAL_FILE


def test_an_empty_form_is_refused_before_any_request():
    with pytest.raises(ValueError):
        dravok.post("http://127.0.0.1:1/", fields={}, files=[])


@pytest.mark.parametrize(
    "call, sent, extra",
    [
        (lambda u: dravok.post_json(u, {"id": 7, "name": "Zoë"}), json.dumps({"id": 7, "name": "Zoë"}), None),
        (lambda u: dravok.post_data(u, '{"x": "é"}'), '{"x": "é"}', None),
        (lambda u: dravok.post_data(u, None), "", None),
        (lambda u: dravok.post_json(u, [1], header="X-Token: 12ab"), "[1]", ("X-Token", "12ab")),
    ],
)
def test_data_posts_send_json_as_utf8(server, call, sent, extra):
    request_id = f"data-{len(sent)}-{extra is not None}"
    assert call(server.url(f"/r/data?id={request_id}&body=ok")) == b"ok"
    (entry,) = server.log(request_id)
    assert entry["method"] == "POST"
    assert bytes.fromhex(entry["body_hex"]) == sent.encode("utf-8")
    assert header(entry, "Content-Type") == "application/json;charset=UTF-8"
    if extra:
        assert header(entry, extra[0]) == extra[1]


@needs_outcomes
def test_posts_raise_for_an_error_status_with_the_body(server):
    with pytest.raises(dravok.HTTPError) as caught:
        dravok.post_json(server.url("/r/data?status=422&body=invalid"), {})
    assert (caught.value.status, caught.value.body) == (422, b"invalid")
    with pytest.raises(dravok.HTTPError) as caught:
        dravok.post(server.url("/r/form?status=500&body=down"), fields={"a": "b"})
    assert (caught.value.status, caught.value.body) == (500, b"down")


def test_text_the_locale_cannot_hold_is_refused_not_replaced(server, monkeypatch):
    from dravok import _text

    monkeypatch.setattr(_text, "narrow_encoding", lambda: "iso-8859-1")
    with pytest.raises(UnicodeEncodeError):
        dravok.post_data(server.url("/r/data?body=x"), "日本")


def test_zero_characters_are_refused():
    with pytest.raises(ValueError):
        dravok.get("http://127.0.0.1:1/\0x")
    with pytest.raises(ValueError):
        dravok.get_file("http://127.0.0.1:1/", "a\0b")
