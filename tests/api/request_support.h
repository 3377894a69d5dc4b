// Shared pieces of the request tests: the library fixture, a port nobody
// listens on, locales, and readers of the server log.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "dravok.h"
#include "library_test.h"
#include "locale_scope.h"
#include "test_server.h"
#include "test_util.h"
#include "trace_capture.h"
#include "wide_text.h"

namespace dravok::test {

inline constexpr char kPerformFailedPrefix[] = "curl_easy_perform失败！错误信息：";
inline constexpr char kNotLoaded[] = "未初始化CURL DLL";
inline constexpr char kErrorDetailPrefix[] = "libcurl错误详情：";
inline constexpr char kCreateFileFailed[] = "创建文件失败,";
inline constexpr char kNoUrl[] = "下载地址为空，未创建文件";

inline std::string RefusedUrl() {
    return "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/r/refused";
}

#ifdef _WIN32
// A Windows host's narrow set is its ANSI code page, fixed for the process
// (under wine it follows LC_ALL at start): GBK cases need code page 936.
#define DRAVOK_USE_GBK_LOCALE(var) \
    if (::GetACP() != 936) GTEST_SKIP() << "needs code page 936 (under wine: LC_ALL=zh_CN.GBK)"
#else
#define DRAVOK_USE_GBK_LOCALE(var)                \
    ::dravok::test::LocaleScope var("zh_CN.GBK"); \
    ASSERT_TRUE(var.ok()) << "the zh_CN.GBK locale is missing: run scripts/install-deps.sh"
#endif

// UTF-8 text as a host's narrow text in the default set: unchanged on Linux
// (the C locale reads narrow texts as UTF-8), in the ANSI code page on
// Windows. Characters the code page lacks fail the test.
inline std::string Narrow(std::string_view utf8) {
#ifdef _WIN32
    const int n = static_cast<int>(utf8.size());
    if (n == 0) return {};
    std::wstring wide(
        static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), n, nullptr, 0)),
        L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), n, wide.data(), static_cast<int>(wide.size()));
    BOOL lost = FALSE;
    std::string out(
        static_cast<std::size_t>(WideCharToMultiByte(
            CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, &lost)),
        '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), out.data(),
                        static_cast<int>(out.size()), nullptr, &lost);
    if (lost) ADD_FAILURE() << "code page " << GetACP() << " cannot hold " << utf8;
    return out;
#else
    return std::string(utf8);
#endif
}

// Valid UTF-8 to UTF-16, for the wide exports.
inline WString Utf16(std::string_view utf8) {
    WString out;
    for (std::size_t i = 0; i < utf8.size();) {
        auto b = static_cast<unsigned char>(utf8[i]);
        int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
        char32_t cp = extra == 0 ? b : (b & (0x3F >> extra));
        for (int k = 1; k <= extra; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += static_cast<std::size_t>(extra) + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<DRAVOK_WCHAR>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<DRAVOK_WCHAR>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<DRAVOK_WCHAR>(cp));
        }
    }
    return out;
}

// Values of every request header called name, in arrival order, as the
// bytes that arrived (the log's hex copies).
inline std::vector<std::string> HeaderValues(const nlohmann::json& entry, std::string_view name) {
    std::vector<std::string> out;
    const nlohmann::json& headers = entry.at("headers");
    const nlohmann::json& hex = entry.at("header_values_hex");
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const std::string n = headers.at(i).at(0).get<std::string>();
        if (n.size() == name.size() &&
            std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            out.push_back(FromHex(hex.at(i).get<std::string>()));
        }
    }
    return out;
}

// The one request the server logged under id.
inline nlohmann::json OnlyRequest(const TestServer& server, const std::string& id) {
    nlohmann::json log = server.Log(id);
    if (log.size() != 1) {
        ADD_FAILURE() << "expected one request tagged " << id << ", got " << log.size();
        return nlohmann::json::object({{"headers", nlohmann::json::array()},
                                       {"header_values_hex", nlohmann::json::array()},
                                       {"parts", nlohmann::json::array()}});
    }
    return log.at(0);
}

}  // namespace dravok::test
