// The form builder, CURL_Post and the JSON body posts, checked on the
// server's side: its request log and its own multipart parser.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DRAVOK_HAVE_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer through this macro and Clang through __has_feature, so both
// routes are needed for the leak checker's header to be included under either compiler.
#define DRAVOK_HAVE_LSAN 1
#endif
#ifdef DRAVOK_HAVE_LSAN
#include <sanitizer/lsan_interface.h>
#endif

#include <cstring>

#include "request_support.h"

namespace dravok::test {
namespace {

// Two bytes a character here and three in the UTF-8 form below, so the bytes that reach the server
// tell which encoding was sent.
constexpr char kGbkZhongWen[] = "\xD6\xD0\xCE\xC4";           // 中文 in GBK
constexpr char kUtf8ZhongWen[] = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文 in UTF-8
// Compared with the whole header value, so the missing space after the semicolon counts too.
constexpr char kJsonType[] = "application/json;charset=UTF-8";

// The log gives these fields as hex, since JSON text cannot hold bare GBK bytes; once decoded,
// they compare byte for byte.
struct Part {
    std::string name;
    std::string filename;
    std::string content;
};

// The parts as the server's multipart parser saw them, in arrival order.
std::vector<Part> PartsOf(const nlohmann::json& request) {
    std::vector<Part> parts;
    // at() throws when the request has no "parts" entry, while a missing hex key becomes an empty
    // string: a part without a file name looks the same as one with an empty name.
    for (const auto& p : request.at("parts")) {
        parts.push_back({FromHex(p.value("name_hex", "")), FromHex(p.value("filename_hex", "")),
                         FromHex(p.value("content_hex", ""))});
    }
    return parts;
}

// A request logged without body_hex gives an empty string, so an empty result alone does not prove
// that a body was recorded.
std::string BodyOf(const nlohmann::json& request) {
    return FromHex(request.value("body_hex", ""));
}

// A result buffer and its length, given back on destruction.
struct Result {
    char* data = nullptr;
    // No valid length is negative: a call that returns a buffer but leaves the length unset cannot
    // pass for an empty response.
    int length = -1;
    // Runs also when an ASSERT leaves the test early, and with null after a failed call, which
    // CURL_FreeBuffer accepts. A Result must stay the one owner of its buffer, as a copy would
    // free it a second time.
    ~Result() { CURL_FreeBuffer(data); }
    // Takes length bytes rather than stopping at a zero byte. Null gives "" as well, so the tests
    // check data for null first.
    std::string Text() const {
        return data ? std::string(data, static_cast<std::size_t>(length)) : "";
    }
};

// unique_ptr does not call its deleter for null, so CURL_FreeForm(nullptr) needs the direct call
// in NullHandles.
struct FormDeleter {
    void operator()(CURLPostForm* f) const { CURL_FreeForm(f); }
};
using FormPtr = std::unique_ptr<CURLPostForm, FormDeleter>;

// An ASSERT can only be used in a function returning void, so a null form is reported here and the
// calling test still goes on with it.
FormPtr NewForm() {
    FormPtr form(CURL_CreatePostForm());
    EXPECT_NE(form, nullptr);
    return form;
}

// ---- Form builder and form post --------------------------------------------

class FormPost : public LibraryTest {
  protected:
    // gtest builds a new fixture for each test, so files written by one test are not found by the
    // next.
    TempDir dir_;
};

// The file is added between two text fields, so keeping files and fields in separate lists would
// show up as a wrong order.
TEST_F(FormPost, PartsArriveInTheOrderAdded) {
    const std::string file = dir_.Path("report.txt");
    WriteFile(file, "file body\n");
    FormPtr form = NewForm();
    EXPECT_EQ(CURL_AddPostForm(form.get(), "first", "one"), 1);
    EXPECT_EQ(CURL_AddPostFile(form.get(), "upload", file.c_str()), 1);
    EXPECT_EQ(CURL_AddPostForm(form.get(), "last", "three"), 1);
    // Checked before the post, because a part that is accepted must trace nothing; the response
    // adds the only line later.
    EXPECT_EQ(trace_.Lines(), std::vector<std::string>{});

    Result r;
    r.data = CURL_Post(Server().Url("/r/form?id=order&body=thanks").c_str(), form.get(), &r.length);
    ASSERT_NE(r.data, nullptr);
    EXPECT_EQ(r.Text(), "thanks");
    EXPECT_EQ(r.length, 6);

    nlohmann::json request = OnlyRequest(Server(), "order");
    EXPECT_EQ(request.value("method", ""), "POST");
    EXPECT_TRUE(request.value("multipart", false));
    std::vector<Part> parts = PartsOf(request);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "first");
    EXPECT_EQ(parts[0].content, "one");
    EXPECT_EQ(parts[1].name, "upload");
    // Only the last component of the path goes out, not the directory on the host.
    EXPECT_EQ(parts[1].filename, "report.txt");
    EXPECT_EQ(parts[1].content, "file body\n");
    EXPECT_EQ(parts[2].name, "last");
    EXPECT_EQ(parts[2].content, "three");
    // A page fetch sends an agent of its own; a form post must send no such header at all.
    EXPECT_EQ(HeaderValues(request, "User-Agent"), std::vector<std::string>{});
    EXPECT_EQ(trace_.Lines(), std::vector<std::string>{"thanks"}) << "the response is traced whole";
}

TEST_F(FormPost, ContentGoesAsUtf8AndNamesKeepTheHostsBytes) {
    DRAVOK_USE_GBK_LOCALE(gbk);
    FormPtr form = NewForm();
    // The same GBK bytes serve as name and content, so one part shows both rules: the name arrives
    // as d6d0cec4, the content as e4b8ade69687.
    EXPECT_EQ(CURL_AddPostForm(form.get(), kGbkZhongWen, kGbkZhongWen), 1);
    EXPECT_EQ(CURL_AddPostForm(form.get(), "ascii", "plain text"), 1);
    Result r;
    r.data = CURL_Post(Server().Url("/r/form?id=gbk").c_str(), form.get(), &r.length);
    ASSERT_NE(r.data, nullptr);
    std::vector<Part> parts = PartsOf(OnlyRequest(Server(), "gbk"));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(Hex(parts[0].name), Hex(kGbkZhongWen));
    EXPECT_EQ(Hex(parts[0].content), Hex(kUtf8ZhongWen));
    EXPECT_EQ(parts[1].content, "plain text");
}

// One form is posted twice with the file rewritten in between, so neither the file's bytes nor its
// size may be kept from the time it was added or from the first post.
TEST_F(FormPost, FilePartIsReadAtEachPost) {
    const std::string file = dir_.Path("data.bin");
    WriteFile(file, "version 1");
    FormPtr form = NewForm();
    ASSERT_EQ(CURL_AddPostFile(form.get(), "f", file.c_str()), 1);
    for (const char* content : {"version 1", "version two, longer"}) {
        WriteFile(file, content);
        // The id comes from the content's length, giving reread-9 and reread-19. The contents must
        // differ in length, or both posts would share an id and OnlyRequest would find two
        // requests.
        const std::string id = std::string("reread-") + std::to_string(std::strlen(content));
        Result r;
        r.data = CURL_Post(Server().Url("/r/form?id=" + id).c_str(), form.get(), &r.length);
        ASSERT_NE(r.data, nullptr);
        std::vector<Part> parts = PartsOf(OnlyRequest(Server(), id));
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(parts[0].content, content);
    }
}

TEST_F(FormPost, MissingFileIsAcceptedThenFailsThePost) {
    FormPtr form = NewForm();
    EXPECT_EQ(CURL_AddPostForm(form.get(), "a", "b"), 1);
    // Adding a file part does not need the file to exist; its absence comes out only when the form
    // is posted.
    EXPECT_EQ(CURL_AddPostFile(form.get(), "f", dir_.Path("absent.bin").c_str()), 1);
    int length = 4321;
    EXPECT_EQ(CURL_Post(Server().Url("/r/form?id=absent").c_str(), form.get(), &length), nullptr);
    EXPECT_EQ(length, 4321) << "a failed post leaves the length alone";
    EXPECT_EQ(trace_.Count(kPerformFailedPrefix), 1u);
}

TEST_F(FormPost, NullContentIsAnEmptyField) {
    FormPtr form = NewForm();
    EXPECT_EQ(CURL_AddPostForm(form.get(), "empty", nullptr), 1);
    // A second field after the empty one shows that null content neither ends the form nor
    // swallows what follows.
    EXPECT_EQ(CURL_AddPostForm(form.get(), "after", "x"), 1);
    Result r;
    r.data = CURL_Post(Server().Url("/r/form?id=nullcontent").c_str(), form.get(), &r.length);
    ASSERT_NE(r.data, nullptr);
    std::vector<Part> parts = PartsOf(OnlyRequest(Server(), "nullcontent"));
    ASSERT_EQ(parts.size(), 2u);
    // PartsOf turns missing content into "" too, so it is the part count and this name that prove
    // the empty field was really sent.
    EXPECT_EQ(parts[0].name, "empty");
    EXPECT_EQ(parts[0].content, "");
    EXPECT_EQ(parts[1].content, "x");
}

TEST_F(FormPost, RefusedPartsAreTracedAndLeaveTheFormAsItWas) {
    FormPtr form = NewForm();
    // The file name is null here and the field name in the next call; each refusal returns 0 and
    // traces one line with the null printed as (null).
    EXPECT_EQ(CURL_AddPostFile(form.get(), "f", nullptr), 0);
    EXPECT_EQ(CURL_AddPostForm(form.get(), nullptr, "orphan"), 0);
    EXPECT_EQ(trace_.Lines(),
              (std::vector<std::string>{
                  "curl_formadd失败，Name = f; File = (null);ErrorCode = 3",
                  "curl_formadd失败，Name = (null); Content = orphan;ErrorCode = 3"}));
    // The form is used again after both refusals, and the server must see this part alone: a
    // refused part leaves nothing behind.
    EXPECT_EQ(CURL_AddPostForm(form.get(), "kept", "yes"), 1);
    Result r;
    r.data = CURL_Post(Server().Url("/r/form?id=refused-parts").c_str(), form.get(), &r.length);
    ASSERT_NE(r.data, nullptr);
    std::vector<Part> parts = PartsOf(OnlyRequest(Server(), "refused-parts"));
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].name, "kept");
}

TEST_F(FormPost, NullHandles) {
    // A null form is refused without a trace, unlike a null name or file on a real form.
    EXPECT_EQ(CURL_AddPostForm(nullptr, "a", "b"), 0);
    EXPECT_EQ(CURL_AddPostFile(nullptr, "a", "/etc/hostname"), 0);
    CURL_FreeForm(nullptr);
    EXPECT_EQ(trace_.Lines(), std::vector<std::string>{});
    // Without a form the post is a plain GET.
    Result r;
    r.data = CURL_Post(Server().Url("/r/form?id=noform&body=got%20it").c_str(), nullptr, &r.length);
    ASSERT_NE(r.data, nullptr);
    EXPECT_EQ(r.Text(), "got it");
    nlohmann::json request = OnlyRequest(Server(), "noform");
    EXPECT_EQ(request.value("method", ""), "GET");
}

TEST_F(FormPost, EmptyFormAndEmptyResponse) {
    FormPtr form = NewForm();
    Result r;
    r.data = CURL_Post(Server().Url("/r/form?id=emptyform&body=").c_str(), form.get(), &r.length);
    // Here the form post differs from CURL_GetWebContent, which answers an empty body with null:
    // the host gets a buffer holding just the terminator, and length 0.
    ASSERT_NE(r.data, nullptr) << "an empty body is no failure";
    EXPECT_EQ(r.length, 0);
    EXPECT_EQ(r.data[0], '\0');
    EXPECT_EQ(Server().Log("emptyform").size(), 1u);
}

TEST_F(FormPost, ErrorStatusBodyIsReturned) {
    FormPtr form = NewForm();
    ASSERT_EQ(CURL_AddPostForm(form.get(), "k", "v"), 1);
    Result r;
    r.data = CURL_Post(Server().Url("/r/form?status=500&body=server%20broke").c_str(), form.get(),
                       &r.length);
    ASSERT_NE(r.data, nullptr);
    EXPECT_EQ(r.Text(), "server broke");
    // Twelve is the decoded text, with %20 counted as one space, and leaves out the terminator.
    EXPECT_EQ(r.length, 12);
}

TEST_F(FormPost, RefusedConnectionLeavesTheLengthAlone) {
    int length = 77;
    // A null form would be a plain GET, so the refused connection is the only cause of failure
    // here.
    EXPECT_EQ(CURL_Post(RefusedUrl().c_str(), nullptr, &length), nullptr);
    EXPECT_EQ(length, 77);
    EXPECT_EQ(trace_.Count(kPerformFailedPrefix), 1u);
}

TEST_F(FormPost, NullUrlIsAFailedTransfer) {
    int length = 5;
    EXPECT_EQ(CURL_Post(nullptr, nullptr, &length), nullptr);
    // This must come before the next call, which reuses the variable. The same failure has two
    // outcomes: CURL_Post leaves the 5 alone, CURL_PostData writes 0.
    EXPECT_EQ(length, 5);
    EXPECT_EQ(CURL_PostData(nullptr, "{}", &length), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(trace_.Count(kPerformFailedPrefix), 2u);
}

// A plain TEST with no CURL_Init of its own: it relies on the library being unbound when it
// starts, so tests that run earlier must release it.
TEST(FormUnbound, FormOperationsRefuseWithoutTheBinding) {
    TraceCapture trace;
    FormPtr form(CURL_CreatePostForm());
    ASSERT_NE(form, nullptr) << "creating a form needs no libcurl";
    EXPECT_EQ(trace.Lines(), std::vector<std::string>{});
    EXPECT_EQ(CURL_AddPostForm(form.get(), "a", "b"), 0);
    EXPECT_EQ(CURL_AddPostFile(form.get(), "a", "/etc/hostname"), 0);
    // One line for each refused add; the null form in NullHandles, by contrast, traces nothing.
    EXPECT_EQ(trace.Lines(), (std::vector<std::string>{kNotLoaded, kNotLoaded}));
    int length = 9;
    EXPECT_EQ(CURL_Post("http://127.0.0.1:1/", form.get(), &length), nullptr);
    EXPECT_EQ(length, 9);
}

TEST(FormUnbound, FreeingPartsAfterReleaseDoesNotCallThroughTheTable) {
    ASSERT_EQ(CURL_Init(), 1);
    // A raw pointer, because the form has to be freed by hand after CURL_Free and before the trace
    // is read.
    CURLPostForm* form = CURL_CreatePostForm();
    {
#ifdef DRAVOK_HAVE_LSAN
        // The parts cannot be released once libcurl is gone; they are left.
        __lsan::ScopedDisabler leftOnPurpose;
#endif
        // The leak checker ignores only what is allocated while the disabler lives, so this block
        // holds the add and nothing else.
        ASSERT_EQ(CURL_AddPostForm(form, "a", "b"), 1);
    }
    CURL_Free();
    // Capture starts after CURL_Free, so the single expected line can come only from
    // CURL_FreeForm.
    TraceCapture trace;
    CURL_FreeForm(form);
    EXPECT_EQ(trace.Lines(), std::vector<std::string>{kNotLoaded});
}

// ---- Body posts -------------------------------------------------------------

// Both exports, the second with a null extra line: the same request.
struct BodyPoster {
    // Becomes part of the test's name and of its request ids, so it must be unique and made of
    // letters, digits or underscores.
    const char* name;
    char* (*post)(const char* url, const char* body, int* length);
};
char* PostPlain(const char* url, const char* body, int* length) {
    return CURL_PostData(url, body, length);
}
// Drops the extra line from the signature so that both exports fit one function pointer.
char* PostNullHeader(const char* url, const char* body, int* length) {
    return CURL_PostDataWithHeader(url, nullptr, body, length);
}
// gtest finds this by the argument's type and prints the name in its messages instead of the
// struct's raw bytes.
void PrintTo(const BodyPoster& p, std::ostream* os) {
    *os << p.name;
}
const BodyPoster kPosters[] = {{"PostData", &PostPlain}, {"WithNullHeader", &PostNullHeader}};

class BodyPost : public LibraryTest, public testing::WithParamInterface<BodyPoster> {
  protected:
    char* Post(const std::string& url, const char* body, int* length) {
        return GetParam().post(url.c_str(), body, length);
    }
    // Every test of this suite runs once per poster against the same server. With the name added,
    // as in json-PostData and json-WithNullHeader, OnlyRequest finds one request for each run.
    std::string Id(const char* what) const { return std::string(what) + "-" + GetParam().name; }
};

TEST_P(BodyPost, SendsJsonAndReturnsTheResponse) {
    const std::string id = Id("json");
    Result r;
    r.data = Post(Server().Url("/r/api?id=" + id + "&body=%7B%22ok%22%3Atrue%7D"), "{\"a\":1}",
                  &r.length);
    ASSERT_NE(r.data, nullptr);
    EXPECT_EQ(r.Text(), "{\"ok\":true}");
    EXPECT_EQ(r.length, 11);
    nlohmann::json request = OnlyRequest(Server(), id);
    EXPECT_EQ(request.value("method", ""), "POST");
    // The whole list is compared, so the type must be there exactly once and a null extra line
    // must add no header.
    EXPECT_EQ(HeaderValues(request, "Content-Type"), std::vector<std::string>{kJsonType});
    EXPECT_EQ(BodyOf(request), "{\"a\":1}");
    EXPECT_EQ(HeaderValues(request, "User-Agent"), std::vector<std::string>{});
    EXPECT_EQ(trace_.Lines(), std::vector<std::string>{"{\"ok\":true}"});
}

TEST_P(BodyPost, NullBodyIsPostedEmpty) {
    const std::string id = Id("nullbody");
    Result r;
    r.data = Post(Server().Url("/r/api?id=" + id + "&body=done"), nullptr, &r.length);
    ASSERT_NE(r.data, nullptr);
    nlohmann::json request = OnlyRequest(Server(), id);
    EXPECT_EQ(request.value("method", ""), "POST");
    // The default of -1 makes a log entry without a size fail instead of passing for an empty
    // body.
    EXPECT_EQ(request.value("body_size", -1), 0);
    EXPECT_EQ(HeaderValues(request, "Content-Type"), std::vector<std::string>{kJsonType});
}

TEST_P(BodyPost, ErrorStatusBodyIsReturned) {
    Result r;
    r.data = Post(Server().Url("/r/api?status=500&body=broken"), "{}", &r.length);
    ASSERT_NE(r.data, nullptr);
    EXPECT_EQ(r.Text(), "broken");
}

TEST_P(BodyPost, EmptyResponseIsOneZeroByte) {
    Result r;
    r.data = Post(Server().Url("/r/api?body="), "{}", &r.length);
    ASSERT_NE(r.data, nullptr);
    EXPECT_EQ(r.length, 0);
    EXPECT_EQ(r.data[0], '\0');
}

TEST_P(BodyPost, FailedTransferSetsTheLengthToZero) {
    int length = 55;
    EXPECT_EQ(Post(RefusedUrl(), "{}", &length), nullptr);
    // The opposite of CURL_Post, which keeps the caller's value when the transfer fails.
    EXPECT_EQ(length, 0);
    EXPECT_EQ(trace_.Count(kPerformFailedPrefix), 1u);
}

TEST_P(BodyPost, BeforeInitTheLengthIsUntouched) {
    // Releases the library so that the call meets it unbound; the trace is then cleared, leaving
    // only the refusal to be counted.
    CURL_Free();
    trace_.Clear();
    int length = 55;
    EXPECT_EQ(Post("http://127.0.0.1:1/", "{}", &length), nullptr);
    // A refusal before any transfer leaves the 55, while a transfer that was tried and failed sets
    // 0.
    EXPECT_EQ(length, 55);
    EXPECT_EQ(trace_.Lines(), std::vector<std::string>{kNotLoaded});
}

INSTANTIATE_TEST_SUITE_P(Both, BodyPost, testing::ValuesIn(kPosters),
                         [](const auto& info) { return std::string(info.param.name); });

// The body's bytes on the wire, by the narrow character set it is read in.
struct ConversionCase {
    const char* name;
    const char* locale;
    const char* body;
    // Null means that no exact bytes are expected, only that the text was changed and grew.
    const char* sentHex;
};
void PrintTo(const ConversionCase& c, std::ostream* os) {
    *os << c.name;
}
// The same six UTF-8 bytes appear under both locales: the C locale passes them through, while GBK
// takes them for other characters and encodes those anew. The input bytes alone do not decide the
// result.
const ConversionCase kConversions[] = {
    {"GbkBecomesUtf8", "zh_CN.GBK", kGbkZhongWen, "e4b8ade69687"},
    {"AsciiUnchanged", "zh_CN.GBK", "{\"k\":\"v\"}", "7b226b223a2276227d"},
    // UTF-8 held by a GBK host is read as GBK: other characters arrive.
    {"Utf8ReadAsGbkChanges", "zh_CN.GBK", kUtf8ZhongWen, nullptr},
    {"Utf8InTheCLocaleUnchanged", "C", kUtf8ZhongWen, "e4b8ade69687"},
};

class BodyConversion : public LibraryTest, public testing::WithParamInterface<ConversionCase> {};

TEST_P(BodyConversion, BodyIsSentAsUtf8) {
    const ConversionCase& c = GetParam();
#ifdef _WIN32
    // The narrow set is the process's code page: GBK is 936, and no code page
    // of a Windows host reads narrow texts as UTF-8 the way the C locale does.
    if (std::strcmp(c.locale, "zh_CN.GBK") != 0) GTEST_SKIP() << "the C locale is POSIX";
    DRAVOK_USE_GBK_LOCALE(locale);
#else
    LocaleScope locale(c.locale);
    // Without this check a missing locale would leave another character set in force, and the case
    // would fail on its bytes with no hint of the cause.
    ASSERT_TRUE(locale.ok()) << c.locale << " is missing: run scripts/install-deps.sh";
#endif
    const std::string id = std::string("conv-") + c.name;
    Result r;
    r.data = CURL_PostData(Server().Url("/r/api?id=" + id).c_str(), c.body, &r.length);
    ASSERT_NE(r.data, nullptr);
    const std::string sent = BodyOf(OnlyRequest(Server(), id));
    if (c.sentHex != nullptr) {
        EXPECT_EQ(Hex(sent), c.sentHex);
    } else {
        EXPECT_NE(Hex(sent), Hex(c.body));
        // Characters that take two bytes in GBK mostly take three in UTF-8, so a text converted a
        // second time comes out longer than its six bytes.
        EXPECT_GT(sent.size(), std::strlen(c.body));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BodyConversion, testing::ValuesIn(kConversions),
                         [](const auto& info) { return std::string(info.param.name); });

using BodyPostWithHeader = LibraryTest;

TEST_F(BodyPostWithHeader, JsonTypeFirstAndTheHostsLineSecond) {
    Result r;
    // A second content type does not replace the first: both go out, in order.
    r.data = CURL_PostDataWithHeader(Server().Url("/r/api?id=twotypes").c_str(),
                                     "Content-Type: text/plain", "{}", &r.length);
    ASSERT_NE(r.data, nullptr);
    nlohmann::json request = OnlyRequest(Server(), "twotypes");
    // The values are listed in the order they arrived, so this checks the order as well as the
    // presence of both.
    EXPECT_EQ(HeaderValues(request, "Content-Type"),
              (std::vector<std::string>{kJsonType, "text/plain"}));
}

TEST_F(BodyPostWithHeader, ExtraLineIsSentUnchanged) {
    DRAVOK_USE_GBK_LOCALE(gbk);
    Result r;
    // The GBK locale is in force, yet the line must not be converted as a body would be: the token
    // has to end in d6d0cec4, not e4b8ade69687.
    const std::string line = std::string("X-Token: abc ") + kGbkZhongWen;
    r.data = CURL_PostDataWithHeader(Server().Url("/r/api?id=token").c_str(), line.c_str(), "{}",
                                     &r.length);
    ASSERT_NE(r.data, nullptr);
    nlohmann::json request = OnlyRequest(Server(), "token");
    EXPECT_EQ(HeaderValues(request, "Content-Type"), std::vector<std::string>{kJsonType});
    std::vector<std::string> token = HeaderValues(request, "X-Token");
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(Hex(token[0]), Hex(std::string("abc ") + kGbkZhongWen));
}

}  // namespace
}  // namespace dravok::test
