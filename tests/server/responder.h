// The programmable routes under /r/: the query string says how to answer (and misbehave).
//
// Query words (responder.cpp parses them, in MakePlan and Responder::Handle). Numbers are
// decimal; a word the server cannot read is answered with 400 and the reason.
//
// | Word            | Meaning                                                                 |
// |-----------------|-------------------------------------------------------------------------|
// | id=NAME         | tags the request in the log: /__log?id=NAME lists only these            |
// | status=N        | the answer's status (100 to 999; default 200)                           |
// | h=Name:Value    | an extra response header; repeatable, sent in query order; Content-Type |
// |                 | replaces the default application/octet-stream                          |
// | redirect=N      | N > 0: a redirect (status code=, default 302) to the same path and      |
// |                 | query with redirect=N-1; at 0 the answer proper                         |
// | code=N          | the redirect's status                                                   |
// | loc=URL         | the redirect's Location instead of the next hop                         |
// | noloc=1         | a redirect status without any Location                                  |
// | body=TEXT       | a literal body (URL-decoded); past its end the pattern continues, so    |
// | bodyhex=HEX     | "send more than there is" still has bytes                               |
// | size=N          | a body of N bytes of the shared pattern (pattern.h), from offset 0      |
// | length=N        | the stated Content-Length, whatever is sent; alone, also the body size  |
// | nolength=1      | no Content-Length: the body goes chunked                                |
// | head_length=N   | a HEAD answer states Content-Length N, whatever the GET answer carries  |
// | head_status=N   | a HEAD answer's status (a server that refuses HEAD: 405), GET unchanged |
// | ifrange_h=N:V   | on a request with If-Range, header N says V instead (or is added):     |
// |                 | a resource whose validators changed after the client learned them      |
// | alt=GATE        | once /__open?gate=GATE was called, the body is the pattern from offset  |
// |                 | 7 on: another version of the resource, same length and headers; an     |
// |                 | answer held at gate= serves the version there is once it is released;  |
// |                 | with alt=, ifrange_h= and ranges=changed act only once the gate is open |
// | ranges=1        | honours one Range (206 with Content-Range, 416 when unsatisfiable),     |
// |                 | unless status= is 400 or above;                                         |
// |                 | several ranges are answered as if none were asked                       |
// | ranges=whole    | advertises Accept-Ranges: bytes, then ignores the Range header          |
// | ranges=extra    | as ranges=1, plus extra=K bytes (default 100) beyond the range, framed  |
// |                 | by a Content-Length that covers them                                    |
// | ranges=changed  | as ranges=1, but a request with If-Range gets the whole file (200): a   |
// |                 | resource that changed after the client learned its validators          |
// | chunk=N         | the body goes out in pieces of N bytes (default 64 KiB)                 |
// | gap_ms=N        | a pause of N ms before each piece after the first                       |
// | rate=N          | the body goes at most N bytes a second (pieces of N/20 bytes at most)   |
// | rate_first=N    | the same for the answer whose body starts at the first byte only        |
// | rate_within=A-B |   with rate_first=: also for one whose body starts at a byte from A to B |
// | after=N         | only the first N body bytes are sent; then:                             |
// | then=close      |   (default) the connection is closed at once                            |
// | then=stall      |   the connection is held silent until the client leaves (at most 120 s) |
// | stall=1         | no answer at all: held silent, then the connection is cut               |
// | delay_ms=N      | the answer (headers too) waits N ms; a client that leaves cuts it short |
// | gate=NAME       | a GET's answer (headers too) waits until /__open?gate=NAME              |
// | head_gate=NAME  | the same for a HEAD's answer                                            |
// | gate_within=A-B |   with gate=: only a GET whose Range starts at a byte from A to B waits |
// | gate_ended=1    |   with gate=: only a GET whose one Range names its last byte waits; one |
// |                 |   without a Range or open-ended ("bytes=0-") answers at once            |
// | fail_once=NAME  | the first GET that fail_within=A-B names (its Range starts at a byte    |
// | fail_within=A-B |   from A to B) is answered 503 and opens gate NAME; later ones as       |
// |                 |   planned: a request that fails once, such as a racer's                |
// | hold_at=N       | a GET's body stops after N bytes of this answer until hold_gate opens: |
// | hold_gate=NAME  |   a transfer caught half-way, for the test to act on the client's file |
// | raw=1           | a multipart body is logged as its raw bytes instead of its parts        |
//
// Without Accept-Ranges among the planned headers (ranges= or h=), none is sent, HEAD included.
// Every wait is bounded by kMaxHold and ends early when the client leaves or the server stops.
//
// The log's sent_at of a request: [t_ms, body bytes handed to the socket] at most every 50 ms
// and at the end, for a rate measured on the server's side.
//
// Control routes: /__log[?id=NAME] (the request log as JSON), /__reset (empties the log and
// closes every gate), /__open?gate=NAME (opens a gate, for the requests waiting and all later).
#pragma once

#include <httplib.h>

#include "gates.h"
#include "request_log.h"

namespace dravok::testserver {

class Responder {
  public:
    Responder(RequestLog& log, Gates& gates, bool tls) : log_(log), gates_(gates), tls_(tls) {}

    // Registers /r and /r/... for every method cpp-httplib routes.
    void Install(httplib::Server& svr);

  private:
    void Handle(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader);

    RequestLog& log_;
    Gates& gates_;
    bool tls_;
};

}  // namespace dravok::testserver
