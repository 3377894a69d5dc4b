#include <windows.h>

#include <cstring>

#include "platform/platform.h"

namespace dravok::platform {
namespace {

// Winsock's setsockopt, and the values of SOL_SOCKET and SO_RCVBUF in its
// header, which the library does not include.
using SetSocketOption = int(WINAPI*)(UINT_PTR, int, int, const char*, int);
constexpr int kSocketLevel = 0xffff;
constexpr int kReceiveBufferOption = 0x1002;

}  // namespace

bool SetReceiveBuffer(std::uintptr_t socket, int bytes) {
    // Loaded by libcurl, whose socket this is.
    HMODULE sockets = GetModuleHandleW(L"ws2_32.dll");
    if (sockets == nullptr) return false;
    FARPROC address = GetProcAddress(sockets, "setsockopt");
    if (address == nullptr) return false;
    SetSocketOption set = nullptr;
    std::memcpy(&set, &address, sizeof set);
    return set(static_cast<UINT_PTR>(socket), kSocketLevel, kReceiveBufferOption,
               reinterpret_cast<const char*>(&bytes), static_cast<int>(sizeof bytes)) == 0;
}

}  // namespace dravok::platform
