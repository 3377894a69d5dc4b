/* Texts in memory of their own: nothing the tool builds from a path or a URL is cut to fit a
 * buffer. Allocation failure ends the tool with a message. */
#ifndef DRAVOK_GET_TEXT_H
#define DRAVOK_GET_TEXT_H

#include <stddef.h>

#if defined(__GNUC__)
#define DRAVOK_GET_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define DRAVOK_GET_PRINTF(f, a)
#endif

void* TextAlloc(size_t size);
char* TextCopy(const char* text);
char* TextCopyN(const char* text, size_t n);
char* TextFormat(const char* format, ...) DRAVOK_GET_PRINTF(1, 2);

/* The text quoted for a POSIX shell when it holds anything but safe characters. */
char* ShellQuote(const char* text);

/* The URL as the tool shows it: a password in it replaced by "***" (the user typed it; a
 * terminal, a log or a shell's history need not keep it). */
char* UrlForDisplay(const char* url);

/* Case-insensitive comparison of ASCII letters, the same on every platform. */
int TextEqualNoCase(const char* a, const char* b);
int TextStartsNoCase(const char* text, const char* prefix);

#endif
