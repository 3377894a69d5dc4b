/*
 * Stores the data libcurl delivers in a string, a result block or a file. The writers return the
 * chunk's full size to continue; for a chunk that is not empty, 0 makes libcurl end the transfer
 * with a write error. WriteToResult also marks why it stopped and WriteToFile notes the system's
 * error, so more than that code can be reported.
 */
#include "transfer/sinks.h"

#include <cstdint>
#include <new>
#include <stdexcept>

#include "frame/binding.h"
#include "frame/messages.h"
#include "frame/outcome.h"
#include "frame/trace.h"
#include "platform/platform.h"

namespace dravok {

std::size_t WriteToString(char* data, std::size_t size, std::size_t count, void* user) {
    std::size_t n = size * count;
    if (user == nullptr || n == 0) return n;
    try {
        static_cast<std::string*>(user)->append(data, n);
    } catch (const std::bad_alloc&) {
        return 0;
    } catch (const std::length_error&) {
        return 0;
    }
    return n;
}

std::size_t WriteToResult(char* data, std::size_t size, std::size_t count, void* user) {
    std::size_t n = size * count;
    auto* text = static_cast<ResultText*>(user);
    if (text == nullptr || n == 0) return n;
    const std::size_t held = text->bytes.Size();
    // Subtracting instead of adding avoids wrap-around; held cannot exceed limit, since the block
    // is bounded by the same maxBytes.
    if (n > text->limit - held) {
        text->cutOff = true;
        text->reached = n > SIZE_MAX - held ? SIZE_MAX : held + n;
        return 0;
    }
    // Asked before the first stored byte, when the headers have already arrived; an unknown length
    // is -1 and reserves nothing.
    if (held == 0 && text->handle != nullptr) {
        double announced = 0.0;
        if (curl::EasyGetinfo(text->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &announced) ==
                CURLE_OK &&
            announced > 0.0) {
            // Reserve bounds it; a double past the size_t range is clamped first.
            text->bytes.Reserve(announced < 1e15 ? static_cast<std::size_t>(announced)
                                                 : ResultBlock::kMaxReserveBytes);
        }
    }
    if (!text->bytes.Append(data, n)) {
        text->cutOff = true;
        // Stays within the limit here, which PerformIntoResult reads as lack of memory.
        text->reached = held + n;
        return 0;
    }
    return n;
}

std::size_t WriteToFile(char* data, std::size_t size, std::size_t count, void* user) {
    std::size_t n = size * count;
    if (user == nullptr || n == 0) return n;
    if (!static_cast<platform::File*>(user)->Write(data, n)) {
        const std::string why = platform::LastErrorText();
        TraceFormat(msg::kFileWriteFailed, why.c_str());
        // The fetch runs on the caller's thread: its record gets the
        // system's words before libcurl's code for the end they cause.
        NoteCallFailure(DRAVOK_REASON_LOCAL_FILE, CURLE_WRITE_ERROR, 0,
                        "could not write the file: " + why);
        return 0;
    }
    return n;
}

int IgnoreProgress(void*, double, double, double, double) {
    // A non-zero return would make libcurl abort the transfer.
    return 0;
}

}  // namespace dravok
