#include "responder.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connection.h"
#include "pattern.h"

namespace dravok::testserver {

namespace {

using namespace std::chrono_literals;

// A query the test got wrong; answered with 400 and the reason so the mistake is obvious.
struct BadQuery : std::runtime_error {
    using std::runtime_error::runtime_error;
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string UrlDecode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 &&
                   HexDigit(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The query as sent, split at the first '=' of each item (cpp-httplib's own parameters keep
// only the text after the last '=', which would mangle h=Set-Cookie:a=b).
class Query {
  public:
    explicit Query(const std::string& target) {
        const auto q = target.find('?');
        if (q == std::string::npos) return;
        std::string_view rest(target);
        rest.remove_prefix(q + 1);
        while (!rest.empty()) {
            auto amp = rest.find('&');
            std::string_view item = rest.substr(0, amp);
            rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
            if (item.empty()) continue;
            auto eq = item.find('=');
            items_.emplace_back(UrlDecode(item.substr(0, eq)),
                                eq == std::string_view::npos ? "" : UrlDecode(item.substr(eq + 1)));
        }
    }

    bool Has(const char* key) const {
        return std::any_of(items_.begin(), items_.end(),
                           [&](const auto& kv) { return kv.first == key; });
    }
    std::string Str(const char* key, std::string def = {}) const {
        for (const auto& [k, v] : items_)
            if (k == key) return v;
        return def;
    }
    std::vector<std::string> All(const char* key) const {
        std::vector<std::string> out;
        for (const auto& [k, v] : items_)
            if (k == key) out.push_back(v);
        return out;
    }
    std::uint64_t U64(const char* key, std::uint64_t def) const {
        if (!Has(key)) return def;
        const std::string s = Str(key);
        std::uint64_t v = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec != std::errc() || end != s.data() + s.size() || s.empty())
            throw BadQuery(std::string("not a number: ") + key + "=" + s);
        return v;
    }

  private:
    std::vector<std::pair<std::string, std::string>> items_;
};

bool SameName(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

std::string FromHex(const std::string& hex) {
    auto digit = [](char c) {
        const int d = HexDigit(c);
        if (d < 0) throw BadQuery("bad hex in bodyhex");
        return d;
    };
    if (hex.size() % 2) throw BadQuery("odd length bodyhex");
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
    return out;
}

// Everything about one answer, decided before anything is sent.
struct Plan {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers, in query order
    std::string content_type = "application/octet-stream";

    // The body source by absolute offset: the shared pattern or a literal body. Past the end of
    // a literal body the pattern continues, so "send more than there is" still has bytes.
    std::function<void(std::uint64_t, char*, std::size_t)> fill;
    std::uint64_t source_size = 0;

    std::uint64_t first = 0;              // source offset of the first body byte sent
    std::uint64_t count = 0;              // body bytes sent
    std::optional<std::uint64_t> stated;  // Content-Length; none means chunked

    std::size_t piece = 64 * 1024;
    std::chrono::milliseconds gap{0};
    std::optional<std::uint64_t> cut_after;  // stop sending after this many body bytes
    bool stall_at_cut = false;               // hold silent there (else close at once)
    std::optional<std::uint64_t> hold_at;    // body bytes sent before waiting on hold_gate
    std::string hold_gate;
    const Gates* gates = nullptr;
    std::uint64_t rate = 0;  // body bytes a second at most; 0 none
};

// The Range header, resolved against the body size. cpp-httplib has already rejected
// unparsable ones with 416.
struct RangeRequest {
    bool present = false;
    bool satisfiable = false;
    bool ifRange = false;               // the request carries If-Range, gone stale
    std::uint64_t first = 0, last = 0;  // inclusive
};

RangeRequest ResolveRange(const httplib::Ranges& ranges, std::uint64_t total) {
    RangeRequest r;
    if (ranges.size() != 1) return r;  // several ranges: answered as if none were asked
    r.present = true;
    auto [a, b] = ranges.front();
    if (a < 0) {  // suffix: the last b bytes
        if (b <= 0 || total == 0) return r;
        r.first = total - std::min<std::uint64_t>(total, static_cast<std::uint64_t>(b));
        r.last = total - 1;
    } else {
        auto ua = static_cast<std::uint64_t>(a);
        if (ua >= total || (b >= 0 && b < a)) return r;
        r.first = ua;
        r.last =
            b < 0 ? total - 1 : std::min<std::uint64_t>(static_cast<std::uint64_t>(b), total - 1);
    }
    r.satisfiable = true;
    return r;
}

std::string ContentRange(std::uint64_t first, std::uint64_t last, std::uint64_t total) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
           std::to_string(total);
}

// ranges=1: a correct server.
void RangesHonour(const RangeRequest& r, const Query&, Plan& p) {
    p.headers.emplace_back("Accept-Ranges", "bytes");
    if (!r.present) return;
    if (!r.satisfiable) {
        p.status = 416;
        p.headers.emplace_back("Content-Range", "bytes */" + std::to_string(p.source_size));
        p.count = 0;
        return;
    }
    p.status = 206;
    p.headers.emplace_back("Content-Range", ContentRange(r.first, r.last, p.source_size));
    p.first = r.first;
    p.count = r.last - r.first + 1;
}

// ranges=whole: claims range support, then ignores the Range header.
void RangesWhole(const RangeRequest&, const Query&, Plan& p) {
    p.headers.emplace_back("Accept-Ranges", "bytes");
}

// ranges=extra: a right Content-Range, but extra=K more bytes than it promises (framed by a
// Content-Length that covers them, so the client really receives them).
void RangesExtra(const RangeRequest& r, const Query& q, Plan& p) {
    RangesHonour(r, q, p);
    if (p.status == 206) p.count += q.U64("extra", 100);
}

// ranges=changed: as ranges=1, but a request with If-Range gets the whole file (200), as from a
// server whose resource changed after the client learned its validators.
void RangesChanged(const RangeRequest& r, const Query& q, Plan& p) {
    if (r.ifRange) {
        p.headers.emplace_back("Accept-Ranges", "bytes");
        return;
    }
    RangesHonour(r, q, p);
}

using RangeMode = void (*)(const RangeRequest&, const Query&, Plan&);

// New range misbehaviour goes here: a name for ranges=NAME and a function adjusting the plan.
const std::map<std::string, RangeMode> kRangeModes = {
    {"1", RangesHonour},
    {"whole", RangesWhole},
    {"extra", RangesExtra},
    {"changed", RangesChanged},
};

// The Location of the next hop: same path and query, one redirect fewer.
std::string NextHop(const httplib::Request& req, std::uint64_t remaining) {
    const auto q = req.target.find('?');
    std::string out = req.target.substr(0, q);
    // A pointer, not a std::string: GCC 12 at -O3 reports a false -Wrestrict
    // overlap when a short std::string is assigned from a literal here
    // (GCC bug 105329).
    const char* sep = "?";
    std::string query = q == std::string::npos ? "" : req.target.substr(q + 1);
    std::size_t pos = 0;
    while (pos <= query.size()) {
        auto amp = query.find('&', pos);
        if (amp == std::string::npos) amp = query.size();
        std::string item = query.substr(pos, amp - pos);
        if (item.rfind("redirect=", 0) == 0) item = "redirect=" + std::to_string(remaining - 1);
        if (!item.empty()) {
            out += sep;
            out += item;
            sep = "&";
        }
        pos = amp + 1;
    }
    return out;
}

void ChooseBody(const Query& q, Plan& p) {
    if (q.Has("body") || q.Has("bodyhex")) {
        auto text = std::make_shared<const std::string>(q.Has("body") ? q.Str("body")
                                                                      : FromHex(q.Str("bodyhex")));
        p.source_size = text->size();
        p.fill = [text](std::uint64_t off, char* out, std::size_t n) {
            for (std::size_t k = 0; k < n; ++k)
                out[k] = off + k < text->size() ? (*text)[static_cast<std::size_t>(off + k)]
                                                : static_cast<char>(test::PatternByte(off + k));
        };
    } else {
        p.source_size = q.U64("size", q.U64("length", 0));
        p.fill = [](std::uint64_t off, char* out, std::size_t n) {
            test::PatternFill(off, out, n);
        };
    }
    p.count = p.source_size;
}

// The body of alt=GATE's other version starts this far into the pattern.
constexpr std::uint64_t kAltShift = 7;

// alternate: the resource is its other version (alt=GATE, the gate open).
// The span A-B (inclusive) that `word` names.
std::pair<std::uint64_t, std::uint64_t> SpanOf(const Query& q, const char* word) {
    const std::string span = q.Str(word);
    std::uint64_t from = 0, to = 0;
    const char* end = span.data() + span.size();
    auto [mid, ec] = std::from_chars(span.data(), end, from);
    if (ec != std::errc() || mid == end || *mid != '-' ||
        std::from_chars(mid + 1, end, to).ptr != end || mid + 1 == end)
        throw BadQuery(std::string(word) + "= needs A-B: " + span);
    return {from, to};
}

Plan MakePlan(const httplib::Request& req, const httplib::Ranges& ranges, const Query& q,
              bool alternate) {
    Plan p;
    p.status = static_cast<int>(q.U64("status", 200));
    if (p.status < 100 || p.status > 999) throw BadQuery("status out of range");
    for (const auto& h : q.All("h")) {
        auto colon = h.find(':');
        if (colon == std::string::npos || colon == 0) throw BadQuery("h= needs Name:Value: " + h);
        std::string name = h.substr(0, colon), value = h.substr(colon + 1);
        if (SameName(name, "Content-Type"))
            p.content_type = value;  // handed to cpp-httplib, which would otherwise add its own
        else
            p.headers.emplace_back(std::move(name), std::move(value));
    }

    const std::uint64_t redirects = q.U64("redirect", 0);
    if (redirects > 0 || q.Str("noloc") == "1") {
        p.status = static_cast<int>(q.U64("code", 302));
        if (q.Str("noloc") != "1")
            p.headers.emplace_back("Location",
                                   q.Has("loc") ? q.Str("loc") : NextHop(req, redirects));
        p.stated = 0;
        return p;
    }

    ChooseBody(q, p);
    if (alternate) {
        p.fill = [fill = std::move(p.fill)](std::uint64_t off, char* out, std::size_t n) {
            fill(off + kAltShift, out, n);
        };
    }
    // With alt=, the validators the client learned go stale only once the resource changed.
    const bool stale = req.has_header("If-Range") && (!q.Has("alt") || alternate);
    if (stale) {
        for (const auto& h : q.All("ifrange_h")) {
            auto colon = h.find(':');
            if (colon == std::string::npos || colon == 0)
                throw BadQuery("ifrange_h= needs Name:Value: " + h);
            const std::string name = h.substr(0, colon);
            std::erase_if(p.headers,
                          [&](const auto& kv) { return SameName(kv.first, name.c_str()); });
            p.headers.emplace_back(name, h.substr(colon + 1));
        }
    }
    // An error page is no resource of ranges: its status stands, whatever was asked.
    if (q.Has("ranges") && p.status < 400) {
        auto mode = kRangeModes.find(q.Str("ranges"));
        if (mode == kRangeModes.end()) throw BadQuery("unknown ranges=" + q.Str("ranges"));
        RangeRequest range = ResolveRange(ranges, p.source_size);
        range.ifRange = stale;
        mode->second(range, q, p);
    }
    p.stated = p.count;
    if (q.Has("length")) p.stated = q.U64("length", 0);
    if (q.Str("nolength") == "1") p.stated.reset();
    // head_length=N: a HEAD answer states N whatever the GET answer carries, for a client that
    // learns a size from HEAD and then receives something else.
    if (req.method == "HEAD" && q.Has("head_length")) p.stated = q.U64("head_length", 0);
    if (req.method == "HEAD" && q.Has("head_status")) {
        p.status = static_cast<int>(q.U64("head_status", 200));
        if (p.status < 100 || p.status > 999) throw BadQuery("head_status out of range");
    }

    if (q.Has("chunk")) {
        p.piece = static_cast<std::size_t>(q.U64("chunk", 0));
        if (p.piece == 0) throw BadQuery("chunk=0");
    }
    p.gap = std::chrono::milliseconds(q.U64("gap_ms", 0));
    // rate_first= for the answer whose body starts at the resource's first byte (or in the
    // span rate_within= names), rate= for all.
    bool slow = p.first == 0;
    if (q.Has("rate_within")) {
        const auto [from, to] = SpanOf(q, "rate_within");
        slow = slow || (p.first >= from && p.first <= to);
    }
    p.rate = q.U64(slow && q.Has("rate_first") ? "rate_first" : "rate", 0);
    if (p.rate > 0) p.piece = std::max<std::size_t>(1, std::min<std::size_t>(p.piece, p.rate / 20));
    if (q.Has("after")) {
        p.cut_after = q.U64("after", 0);
        const std::string then = q.Str("then", "close");
        if (then != "close" && then != "stall") throw BadQuery("then= must be stall or close");
        p.stall_at_cut = then == "stall";
    }
    return p;
}

// Holds the answer until the gate opens; false when the wait was cut short (the client left,
// the server stops, or kMaxHold passed).
bool AwaitGate(const Gates& gates, const std::string& name, const Connection& conn) {
    constexpr auto kStep = 10ms;
    for (auto waited = 0ms; !gates.IsOpen(name); waited += kStep) {
        if (waited >= kMaxHold || !conn.Hold(kStep)) return false;
    }
    return true;
}

// Sends the planned body through cpp-httplib's content providers, piece by piece.
class BodyWriter {
  public:
    using Note = std::function<void(std::uint64_t sent, bool ended)>;
    BodyWriter(std::shared_ptr<const Plan> plan, std::shared_ptr<const Connection> conn, Note note)
        : p_(std::move(plan)), conn_(std::move(conn)), note_(std::move(note)) {}

    // One call per piece. Returns false to make cpp-httplib drop the connection.
    bool Next(std::uint64_t offset, httplib::DataSink& sink, bool chunked) const {
        // offset: the bytes handed over before this call.
        note_(offset, false);
        const bool more = NextPiece(offset, sink, chunked);
        if (!more) note_(offset, true);
        return more;
    }

  private:
    bool NextPiece(std::uint64_t offset, httplib::DataSink& sink, bool chunked) const {
        const std::uint64_t end = p_->cut_after ? std::min(*p_->cut_after, p_->count) : p_->count;
        if (offset >= end) {
            if (offset < p_->count) {  // cut mid-body
                if (p_->stall_at_cut) conn_->Hold(kMaxHold);
                return false;
            }
            if (chunked) {
                sink.done();
                return true;
            }
            return false;  // fewer bytes than the stated length: the client sees the close
        }
        if (offset > 0 && p_->gap.count() > 0 && !conn_->Hold(p_->gap)) return false;
        if (p_->rate > 0 && !Pace(offset)) return false;
        if (p_->hold_at && offset >= *p_->hold_at && !AwaitGate(*p_->gates, p_->hold_gate, *conn_))
            return false;

        std::uint64_t n = std::min<std::uint64_t>(p_->piece, end - offset);
        // A piece never runs past the hold, so the client has exactly hold_at bytes there.
        if (p_->hold_at && offset < *p_->hold_at) n = std::min(n, *p_->hold_at - offset);
        // cpp-httplib stops asking at the stated length; anything planned beyond it goes now.
        if (!chunked && p_->stated && offset + n >= *p_->stated) n = end - offset;
        if (!Send(offset, n, sink)) return false;
        note_(offset + n, offset + n >= p_->count);
        return true;
    }

    // Waits until offset bytes are due at the planned rate, counted from the first piece.
    bool Pace(std::uint64_t offset) const {
        const auto now = std::chrono::steady_clock::now();
        if (!*start_) *start_ = now;
        const auto due = **start_ + std::chrono::microseconds(offset * 1'000'000 / p_->rate);
        if (due <= now) return true;
        return conn_->Hold(std::chrono::duration_cast<std::chrono::milliseconds>(due - now) +
                           std::chrono::milliseconds(1));
    }

    bool Send(std::uint64_t offset, std::uint64_t n, httplib::DataSink& sink) const {
        std::string buf;
        while (n > 0) {
            const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(n, 1u << 20));
            buf.resize(len);
            p_->fill(p_->first + offset, buf.data(), len);
            if (!sink.write(buf.data(), len)) return false;
            offset += len;
            n -= len;
        }
        return true;
    }

    std::shared_ptr<const Plan> p_;
    std::shared_ptr<const Connection> conn_;
    Note note_;
    // When the first piece went (the writer is copied into cpp-httplib's provider).
    std::shared_ptr<std::optional<std::chrono::steady_clock::time_point>> start_ =
        std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
};

// Marks a response whose plan did not advertise ranges; cpp-httplib adds Accept-Ranges to
// every HEAD answer, and the post-routing hook takes it out again.
constexpr const char* kNoAcceptRanges = "X-Testserver-No-Accept-Ranges";

void Apply(std::shared_ptr<const Plan> plan, std::shared_ptr<const Connection> conn,
           BodyWriter::Note note, httplib::Response& res) {
    res.status = plan->status;
    bool ranges_advertised = false;
    for (const auto& [name, value] : plan->headers) {
        res.headers.emplace(name, value);  // emplace keeps repeats such as Set-Cookie
        if (SameName(name, "Accept-Ranges")) ranges_advertised = true;
    }
    if (!ranges_advertised) res.set_header(kNoAcceptRanges, "1");

    BodyWriter writer(plan, std::move(conn), std::move(note));
    if (!plan->stated) {
        res.set_chunked_content_provider(plan->content_type,
                                         [writer](std::size_t off, httplib::DataSink& sink) {
                                             return writer.Next(off, sink, true);
                                         });
    } else if (*plan->stated > 0) {
        res.set_content_provider(static_cast<std::size_t>(*plan->stated), plan->content_type,
                                 [writer](std::size_t off, std::size_t, httplib::DataSink& sink) {
                                     return writer.Next(off, sink, false);
                                 });
    }
    // Stated length 0: cpp-httplib adds "Content-Length: 0" itself unless h= gave one.
}

void ReadBody(const httplib::Request& req, const httplib::ContentReader* reader, const Query& q,
              ReceivedBody& body) {
    if (!reader) {  // cpp-httplib has read it already
        body.Append(req.body.data(), req.body.size());
        for (const auto& [name, part] : req.files) body.parts.push_back(part);
        body.multipart = !req.files.empty();
        return;
    }
    if (req.is_multipart_form_data() && q.Str("raw") != "1") {
        body.multipart = true;
        body.complete = (*reader)(
            [&](const httplib::MultipartFormData& part) {
                body.parts.push_back(part);
                return true;
            },
            [&](const char* data, std::size_t n) {
                body.parts.back().content.append(data, n);
                return true;
            });
        return;
    }
    if (req.is_multipart_form_data()) {
        // raw=1: keep the bytes as sent; cpp-httplib only reads unparsed bodies of other types.
        auto& headers = const_cast<httplib::Headers&>(req.headers);
        auto it = headers.find("Content-Type");
        const std::string saved = it->second;
        it->second = "application/octet-stream";
        body.complete = (*reader)([&](const char* data, std::size_t n) {
            body.Append(data, n);
            return true;
        });
        it->second = saved;
        return;
    }
    body.complete = (*reader)([&](const char* data, std::size_t n) {
        body.Append(data, n);
        return true;
    });
}

// gate_within=A-B (word): the gate holds only a GET whose Range starts at a byte from A to B.
bool GateApplies(const Query& q, const httplib::Ranges& ranges, const char* word = "gate_within") {
    if (!q.Has(word)) return true;
    const auto [from, to] = SpanOf(q, word);
    if (ranges.empty() || ranges.front().first < 0) return false;
    const auto first = static_cast<std::uint64_t>(ranges.front().first);
    return first >= from && first <= to;
}

}  // namespace

void Responder::Handle(const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader* reader) {
    const Query q(req.target);
    ReceivedBody body;
    ReadBody(req, reader, q, body);
    const std::uint64_t seq = log_.Add(req, q.Str("id"), body, tls_);

    // The request is not const inside cpp-httplib; it is edited so the library does not apply
    // ranges or compression of its own: the plan alone decides what goes on the wire.
    auto& mutable_req = const_cast<httplib::Request&>(req);
    const httplib::Ranges ranges = std::exchange(mutable_req.ranges, {});
    mutable_req.headers.erase("Accept-Encoding");

    auto conn =
        std::make_shared<const Connection>(req.local_port, req.remote_addr, req.remote_port);
    try {
        Plan plan = MakePlan(req, ranges, q, q.Has("alt") && gates_.IsOpen(q.Str("alt")));
        if (req.method == "GET" && q.Has("hold_at")) {
            if (!q.Has("hold_gate")) throw BadQuery("hold_at= needs hold_gate=NAME");
            plan.hold_at = q.U64("hold_at", 0);
            plan.hold_gate = q.Str("hold_gate");
            plan.gates = &gates_;
        }
        // fail_once=NAME: the first GET that fail_within= names fails, and opens gate NAME.
        if (req.method == "GET" && q.Has("fail_once") && GateApplies(q, ranges, "fail_within") &&
            gates_.Open(q.Str("fail_once"))) {
            res.status = 503;
            res.set_content("testserver: fail_once\n", "text/plain");
            return;
        }
        if (q.Str("stall") == "1") {
            conn->Hold(kMaxHold);
            conn->Abort();
            return;
        }
        const char* gate = req.method == "GET" ? "gate" : req.method == "HEAD" ? "head_gate" : "";
        const bool ended = ranges.size() == 1 && ranges[0].second >= 0;
        const bool gated = *gate && q.Has(gate) && GateApplies(q, ranges) &&
                           (req.method != "GET" || q.Str("gate_ended") != "1" || ended);
        if (gated && !AwaitGate(gates_, q.Str(gate), *conn)) {
            conn->Abort();
            return;
        }
        // A held answer serves the resource as it is once released.
        if (gated && q.Has("alt") && gates_.IsOpen(q.Str("alt")))
            plan = MakePlan(req, ranges, q, true);
        if (q.Has("delay_ms") && !conn->Hold(std::chrono::milliseconds(q.U64("delay_ms", 0)))) {
            conn->Abort();
            return;
        }
        auto note = [this, seq](std::uint64_t sent, bool ended) {
            log_.NoteSent(seq, sent, ended);
        };
        Apply(std::make_shared<const Plan>(std::move(plan)), std::move(conn), note, res);
    } catch (const BadQuery& e) {
        res.status = 400;
        res.set_content(std::string("testserver: ") + e.what() + "\n", "text/plain");
    }
}

void Responder::Install(httplib::Server& svr) {
    const std::string pattern = R"(/r(/.*)?)";
    auto plain = [this](const httplib::Request& req, httplib::Response& res) {
        Handle(req, res, nullptr);
    };
    auto streamed = [this](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) { Handle(req, res, &reader); };
    // Requests without a body reach the plain handlers, those with one the streaming ones.
    svr.Get(pattern, plain);
    svr.Options(pattern, plain);
    svr.Post(pattern, plain).Post(pattern, streamed);
    svr.Put(pattern, plain).Put(pattern, streamed);
    svr.Patch(pattern, plain).Patch(pattern, streamed);
    svr.Delete(pattern, plain).Delete(pattern, streamed);

    svr.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.has_header(kNoAcceptRanges)) {
            res.headers.erase(kNoAcceptRanges);
            res.headers.erase("Accept-Ranges");
        }
    });
}

}  // namespace dravok::testserver
