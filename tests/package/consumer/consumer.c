/*
 * Exits with 0 only if CURL_Init returns 1; CURL_Free runs either way.
 */
#include "dravok.h"

int main(void) {
    int ready = CURL_Init();
    CURL_Free();
    return ready == 1 ? 0 : 1;
}
