/* Paths derived from a target path and from a URL. Every result is in new memory (free it):
 * none is ever cut to fit. */
#ifndef DRAVOK_GET_PATHS_H
#define DRAVOK_GET_PATHS_H

/* The folder that holds path: "." for a bare name, "/" for a file at the root. */
char* FolderOf(const char* path);

/* folder + separator + name; name alone when folder is NULL or empty. */
char* JoinPath(const char* folder, const char* name);

/* The last segment of the URL's path, the way download tools name a file by default; NULL
 * when the URL names none. Control characters become '_'. Percent-encoded bytes are decoded
 * (see DecodedName). */
char* NameFromUrl(const char* url);

/* segment with its %XX decoded, UTF-8 kept; segment itself (a copy) when nothing was encoded
 * or the decoded name would be unsafe: a '/', '\', NUL or control character, invalid UTF-8,
 * "." or ".."; with windows also one of :*?"<>| or a device name (CON, NUL, COM1, ...). */
char* DecodedName(const char* segment, int windows);

#endif
