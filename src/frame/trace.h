// The diagnostic trace: single lines, emitted whole, with nothing added.
#pragma once

#include <string>

namespace dravok {

// Emits text as one trace line. A value holding a zero byte ends the line
// there, as every consumer of the line reads it as a C string.
// The string form takes a built line (a body, a header text) and emits its
// bytes; the pointer form takes a fixed text of the message table, which is
// emitted in the platform's trace code page.
void TraceLine(const std::string& text);
void TraceLine(const char* text);
// As the string form, for a zero-terminated line built in place (a body
// collected in the block the host receives), which is not copied.
void TraceBuiltLine(const char* text);

// printf-style formatting with the conversions the trace uses: %s (null
// prints "(null)"), %d, %lld, %lf (six decimals), %p (upper-case hex digits,
// zero-padded to the pointer's width, no "0x") and %%. The format is a stored
// text, converted to the trace code page; the values keep their bytes.
std::string Format(const char* format, ...);

// Format and emit in one call.
void TraceFormat(const char* format, ...);

// Whether a trace line goes anywhere: a host handler is set, or the
// platform's own destination takes lines. When not, TraceLine and
// TraceFormat return at once, and a caller may skip building a line.
bool TraceWanted();

}  // namespace dravok
