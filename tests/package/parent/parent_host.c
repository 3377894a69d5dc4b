/*
 * Exits with 0 when DRAVOK_VERSION is positive, calling no library function.
 */
#include "dravok.h"

int main(void) {
    return DRAVOK_VERSION > 0 ? 0 : 1;
}
