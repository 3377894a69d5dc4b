/* What went wrong and what to do about it, from the library's outcome of the run. */
#ifndef DRAVOK_GET_EXPLAIN_H
#define DRAVOK_GET_EXPLAIN_H

#include "options.h"

void ExplainFailure(const DownloadOptions* o, const Outcome* out);

/* Why path cannot be written (reason: the system's text, may be empty), with the real folder
 * and whether the file or the folder is at fault. */
void ExplainUnwritable(const char* path, const char* reason);

/* The proxy libcurl uses for url from the environment, with the variable that names it; NULL
 * when none. The user and password are left out of the returned text. */
char* ProxyFor(const char* url, const char** variable);

#endif
