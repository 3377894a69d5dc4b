#include <windows.h>

#include <string>

#include "platform/platform.h"

namespace dravok::platform {
namespace {

// Code page of the stored trace texts on this platform: the debugger and the
// hosts that read the trace expect GBK, whatever the system's own code page.
constexpr UINT kTraceCodePage = 936;

}  // namespace

void DebugOutput(const char* line) {
    if (line != nullptr) OutputDebugStringA(line);
}

bool DebugOutputWanted() {
    return true;
}

void DebugOutputBesideHandler(const char* line) {
    // A debugger is always listening on Windows; a host handler does not
    // take its lines away.
    DebugOutput(line);
}

std::string TraceText(const char* stored) {
    if (stored == nullptr) return {};
    int wideLength = MultiByteToWideChar(CP_UTF8, 0, stored, -1, nullptr, 0);
    if (wideLength <= 0) return stored;
    std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, stored, -1, wide.data(), wideLength);
    int length =
        WideCharToMultiByte(kTraceCodePage, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return stored;
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(kTraceCodePage, 0, wide.c_str(), -1, out.data(), length, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(length - 1));  // the terminator counted above
    return out;
}

}  // namespace dravok::platform
