#include "paths.h"

#include <stdlib.h>
#include <string.h>

#include "platform.h"
#include "text.h"

char* FolderOf(const char* path) {
    const char* slash = NULL;
    for (const char* p = path; *p; ++p)
        if (PlatformIsSeparator(*p)) slash = p;
    if (slash == NULL) return TextCopy(".");
    if (slash == path) return TextCopyN(path, 1);
    return TextCopyN(path, (size_t)(slash - path));
}

char* JoinPath(const char* folder, const char* name) {
    if (folder == NULL || folder[0] == '\0') return TextCopy(name);
    size_t n = strlen(folder);
    if (PlatformIsSeparator(folder[n - 1])) return TextFormat("%s%s", folder, name);
    return TextFormat("%s/%s", folder, name);
}

char* NameFromUrl(const char* url) {
    const char* start = strstr(url, "://");
    start = start ? start + 3 : url;
    size_t length = strcspn(start, "?#");
    const char* path = memchr(start, '/', length);
    const char* end = start + length;
    if (path == NULL) return NULL;
    const char* name = end;
    while (name > path && name[-1] != '/') --name;
    if (name == end) return NULL;
    char* out = TextCopyN(name, (size_t)(end - name));
    if (strcmp(out, ".") == 0 || strcmp(out, "..") == 0) {
        free(out);
        return NULL;
    }
    for (char* p = out; *p; ++p)
        if ((unsigned char)*p < 0x20 || *p == 0x7f || PlatformIsSeparator(*p)) *p = '_';
    return out;
}
