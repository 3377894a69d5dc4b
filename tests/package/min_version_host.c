/* A host of 1.0.0's exports only, or, built with -DUSES_1_1_0, one that
 * calls CURLDownload_SetKeepSegments, which 1.1.0 added: the minimum
 * version of libdravok1 a package of it depends on. */
#include "dravok.h"

int main(void) {
#ifdef USES_1_1_0
    CURLDownload_SetKeepSegments(0, 1);
    return 0;
#else
    const int ready = CURL_Init();
    CURL_Free();
    return ready == 1 ? 0 : 1;
#endif
}
