// The diagnostic trace: single lines, emitted whole, with nothing added.
#pragma once

#include <string>

namespace dravok {

// Emits text as one trace line. A value holding a zero byte ends the line
// there, as every consumer of the line reads it as a C string.
void TraceLine(const std::string& text);
void TraceLine(const char* text);

// printf-style formatting with the conversions the trace uses: %s (null
// prints "(null)"), %d, %lld, %lf (six decimals), %p (upper-case hex digits,
// zero-padded to the pointer's width, no "0x") and %%.
std::string Format(const char* format, ...);

// Format and emit in one call.
void TraceFormat(const char* format, ...);

}  // namespace dravok
