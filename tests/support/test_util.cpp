/*
 * Helpers that tests share for converting bytes to text forms, handling files, finding a port that
 * refuses connections and making scratch folders. The conversions are pure functions, while the
 * file functions report failure in different ways: ReadFile returns an empty optional, WriteFile
 * throws. Platform differences stay inside the functions, so callers see the same interface on
 * Windows and POSIX. A TempDir owns its folder from construction to destruction.
 */
#include "test_util.h"

#include <stdlib.h>
#ifdef _WIN32
// winsock2.h must come before windows.h, which would pull in the old winsock.
#include <winsock2.h>

#include <process.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace dravok::test {

std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Taken as unsigned, since a negative char would give a negative index: 0xBA gives 11 and 10,
    // so "ba".
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

std::string FromHex(std::string_view hex) {
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("FromHex: not a hex digit");
    };
    // Checked first, so that hex[i + 1] below always exists. "7F" becomes 7 * 16 + 15 = 127.
    if (hex.size() % 2) throw std::invalid_argument("FromHex: odd length");
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
    return out;
}

std::string UrlEncode(std::string_view s) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // Works on bytes, not characters: "a b" becomes "a%20b", and a two-byte UTF-8 letter becomes
    // two escapes.
    for (unsigned char c : s) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 15]);
        }
    }
    return out;
}

std::optional<std::string> ReadFile(const std::string& path) {
    // Binary mode keeps Windows from turning CR LF into LF, so the bytes come back as they are
    // stored.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end sets eofbit and failbit, which is normal here; badbit alone means that
    // reading failed.
    if (in.bad()) return std::nullopt;
    return data;
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    // From char8_t the path is decoded as UTF-8; Windows would read a plain char string in its
    // code page.
    const std::filesystem::path folder(std::u8string(dir.begin(), dir.end()));
    // The order of entries is unspecified, so callers that compare lists must sort them. A folder
    // that cannot be opened throws.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::u8string name = entry.path().filename().u8string();
        out.emplace_back(name.begin(), name.end());
    }
    return out;
}

void WriteFile(const std::string& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing flushes the buffer, so a full disk shows in the check below, as does a file that
    // never opened.
    out.close();
    if (!out) throw std::runtime_error("WriteFile: cannot write " + path);
}

bool RunningUnderWine() {
#ifdef _WIN32
    // wine's ntdll exports a version call that Windows' has not.
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

int ClosedLoopbackPort() {
#ifdef _WIN32
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        throw std::runtime_error("ClosedLoopbackPort: no Winsock");
    SOCKET fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd == INVALID_SOCKET) throw std::runtime_error("ClosedLoopbackPort: no socket");
    int len = sizeof(sockaddr_in);
#else
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("ClosedLoopbackPort: no socket");
    socklen_t len = sizeof(sockaddr_in);
#endif
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is bound but never listens: binding to port 0 only makes the system name a free
    // port, read back by getsockname.
    bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
#ifdef _WIN32
    closesocket(fd);
    WSACleanup();
#else
    close(fd);
#endif
    // Tested after the socket is closed, so the failure path leaves no descriptor behind.
    if (!bound) throw std::runtime_error("ClosedLoopbackPort: bind failed");
    return ntohs(addr.sin_port);
}

#ifdef _WIN32
TempDir::TempDir() {
    // No mkdtemp here: try names until one is new.
    std::filesystem::path base = std::filesystem::temp_directory_path();
    // Shared by all TempDirs of the process, so their names differ; the process id keeps parallel
    // test processes apart.
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::filesystem::path candidate =
            base / ("dravok-test-" + std::to_string(_getpid()) + "-" + std::to_string(counter++));
        std::error_code ec;
        // Returns false both for a name that exists already and for an error, so either one moves
        // on to the next number.
        if (std::filesystem::create_directory(candidate, ec)) {
            // Forward slashes, to match the "/" that Path() adds.
            dir_ = candidate.generic_string();
            return;
        }
    }
    throw std::runtime_error("TempDir: cannot create a folder in " + base.string());
}
#else
TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dravok-test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable copy that ends in a null byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("TempDir: mkdtemp failed in " + tmpl);
    dir_ = buf.data();
}
#endif

TempDir::~TempDir() {
    // With an error code, a folder that cannot be removed is left behind instead of throwing from
    // the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string TempDir::Path(std::string_view name) const {
    return dir_ + "/" + std::string(name);
}

}  // namespace dravok::test
