#include "frame/trace.h"

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "dravok.h"
#include "platform/platform.h"

namespace dravok {
namespace {

// Set by the host while no other call runs; read on any thread.
std::atomic<CURLTraceHandler> g_handler{nullptr};
std::atomic<void*> g_context{nullptr};

std::string FormatList(const char* format, va_list args) {
    std::string out;
    if (format == nullptr) return out;
    char number[64];
    for (const char* p = format; *p != 0; ++p) {
        if (*p != '%') {
            out.push_back(*p);
            continue;
        }
        const char* conv = p + 1;
        if (conv[0] == '%') {
            out.push_back('%');
            p = conv;
        } else if (conv[0] == 's') {
            const char* s = va_arg(args, const char*);
            out += s != nullptr ? s : "(null)";
            p = conv;
        } else if (conv[0] == 'd') {
            std::snprintf(number, sizeof number, "%d", va_arg(args, int));
            out += number;
            p = conv;
        } else if (conv[0] == 'l' && conv[1] == 'l' && conv[2] == 'd') {
            std::snprintf(number, sizeof number, "%lld", va_arg(args, long long));
            out += number;
            p = conv + 2;
        } else if (conv[0] == 'l' && conv[1] == 'f') {
            // A double can need over 300 digits before the point.
            double value = va_arg(args, double);
            int n = std::snprintf(nullptr, 0, "%f", value);
            if (n > 0) {
                std::string digits(static_cast<std::size_t>(n) + 1, '\0');
                std::snprintf(digits.data(), digits.size(), "%f", value);
                digits.resize(static_cast<std::size_t>(n));
                out += digits;
            }
            p = conv + 1;
        } else if (conv[0] == 'p') {
            auto value = reinterpret_cast<std::uintptr_t>(va_arg(args, void*));
            std::snprintf(number, sizeof number, "%0*" PRIXPTR, static_cast<int>(sizeof(void*) * 2),
                          value);
            out += number;
            p = conv;
        } else {
            // Not a conversion of ours: keep it as written.
            out.push_back('%');
        }
    }
    return out;
}

// Hands a finished line to the host's handler, or to the debugger output.
void Emit(const char* line) {
    CURLTraceHandler handler = g_handler.load(std::memory_order_acquire);
    if (handler != nullptr) {
        handler(line, g_context.load(std::memory_order_relaxed));
        platform::DebugOutputBesideHandler(line);
        return;
    }
    platform::DebugOutput(line);
}

}  // namespace

bool TraceWanted() {
    return g_handler.load(std::memory_order_acquire) != nullptr || platform::DebugOutputWanted();
}

void TraceLine(const char* text) {
    if (!TraceWanted()) return;
    if (text == nullptr) text = "";
    Emit(platform::TraceText(text).c_str());
}

void TraceLine(const std::string& text) {
    TraceBuiltLine(text.c_str());
}

void TraceBuiltLine(const char* text) {
    if (!TraceWanted()) return;
    Emit(text);
}

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = FormatList(platform::TraceText(format).c_str(), args);
    va_end(args);
    return out;
}

void TraceFormat(const char* format, ...) {
    // Nobody reads the line: formatting it would be work thrown away on
    // every request.
    if (!TraceWanted()) return;
    va_list args;
    va_start(args, format);
    std::string out = FormatList(platform::TraceText(format).c_str(), args);
    va_end(args);
    Emit(out.c_str());
}

}  // namespace dravok

extern "C" DRAVOK_API void DRAVOK_CALL CURL_SetTraceHandler(CURLTraceHandler handler,
                                                            void* context) {
    dravok::g_context.store(context, std::memory_order_relaxed);
    dravok::g_handler.store(handler, std::memory_order_release);
}
