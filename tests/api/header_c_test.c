/* The interface header must compile as C. */
#include "dravok.h"

#include "header_version_check.h"

/* The status values are part of the interface: hosts compare with them. */
_Static_assert(DRAVOK_STATUS_NONE == 0 && DRAVOK_STATUS_FINISHED == 1 &&
                   DRAVOK_STATUS_FAILED == 2 && DRAVOK_STATUS_STOPPED == 3,
               "status values");

int dravok_header_compiles_as_c(void) {
    CURLDownloadInfo info = {0};
    CURLDownloadParams params = {"http://127.0.0.1/", "out.bin", 5};
    (void)params;
    return (int)sizeof info;
}
