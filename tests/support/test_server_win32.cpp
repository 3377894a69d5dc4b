// The Windows side of the test-server fixture. The server stays a Linux
// program: tests/win32/with-servers.sh starts a plain and a TLS one for each
// test process and passes their addresses in DRAVOK_TESTSERVER_URL and
// DRAVOK_TESTSERVER_TLS_URL. The control routes are reached through libcurl.
#include <curl/curl.h>

#include <cstdlib>
#include <stdexcept>

#include "test_server.h"

namespace dravok::test {

std::string TestCertificatePath() {
    const char* path = std::getenv("DRAVOK_TEST_CERT");
    return path != nullptr ? path : "";
}

std::string TestKeyPath() {
    const char* path = std::getenv("DRAVOK_TEST_KEY");
    return path != nullptr ? path : "";
}

namespace {

std::string Address(bool tls) {
    const char* name = tls ? "DRAVOK_TESTSERVER_TLS_URL" : "DRAVOK_TESTSERVER_URL";
    const char* url = std::getenv(name);
    if (url == nullptr || *url == '\0')
        throw std::runtime_error(std::string(name) +
                                 " is not set: run the test through with-servers.sh");
    return url;
}

std::size_t Collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// The control channel only; it skips certificate checks because it is not what is tested.
std::string Control(const std::string& url, bool post) {
    CURL* h = curl_easy_init();
    if (h == nullptr) throw std::runtime_error("TestServer: curl_easy_init failed");
    std::string body;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
    if (post) curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK)
        throw std::runtime_error("TestServer: " + url + ": " + curl_easy_strerror(rc));
    if (status != 200)
        throw std::runtime_error("TestServer: " + url + ": status " + std::to_string(status));
    return body;
}

}  // namespace

TestServer::TestServer(Options options) : tls_(options.tls) {
    if (!options.root.empty())
        throw std::runtime_error("TestServer: a served folder needs the Linux fixture");
    std::string base = Address(tls_);
    auto colon = base.rfind(':');
    port_ = colon == std::string::npos ? 0 : std::atoi(base.c_str() + colon + 1);
    if (port_ <= 0) throw std::runtime_error("TestServer: no port in " + base);
}

TestServer::~TestServer() {
    Stop();
}

void TestServer::Stop() {}  // the script that started the server ends it

nlohmann::json TestServer::Log(std::string_view id) const {
    std::string path = "/__log";
    if (!id.empty()) path += "?id=" + UrlEncode(id);
    return nlohmann::json::parse(Control(Base() + path, false));
}

void TestServer::Reset() {
    Control(Base() + "/__reset", true);
}

void TestServer::OpenGate(std::string_view name) const {
    Control(Base() + "/__open?gate=" + UrlEncode(name), true);
}

}  // namespace dravok::test
