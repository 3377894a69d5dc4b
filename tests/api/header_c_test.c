/* The interface header must compile as C. */
#include "dravok.h"

#include "header_version_check.h"

int dravok_header_compiles_as_c(void) {
    CURLDownloadInfo info = {0};
    CURLDownloadParams params = {"http://127.0.0.1/", "out.bin", 5};
    (void)params;
    return (int)sizeof info;
}
