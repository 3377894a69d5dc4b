/* Paths derived from a target path and from a URL. Every result is in new memory (free it):
 * none is ever cut to fit. */
#ifndef DRAVOK_GET_PATHS_H
#define DRAVOK_GET_PATHS_H

/* The folder that holds path: "." for a bare name, "/" for a file at the root. */
char* FolderOf(const char* path);

/* folder + separator + name; name alone when folder is NULL or empty. */
char* JoinPath(const char* folder, const char* name);

/* The last segment of the URL's path, the way download tools name a file by default; NULL
 * when the URL names none. Control characters become '_'. */
char* NameFromUrl(const char* url);

#endif
