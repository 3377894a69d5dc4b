#include "console.h"

#include <stdio.h>

#include "dravok.h"
#include "platform.h"

static PlatformLock g_lock = PLATFORM_LOCK_INIT;
static int g_barActive;

void ConsoleLock(void) {
    PlatformLockTake(&g_lock);
}

void ConsoleUnlock(void) {
    PlatformLockRelease(&g_lock);
}

void ConsoleSetBarActive(int active) {
    ConsoleLock();
    g_barActive = active;
    ConsoleUnlock();
}

static void DRAVOK_CALL PrintTrace(const char* line, void* context) {
    (void)context;
    ConsoleLock();
    if (g_barActive) fputs("\r\033[K", stderr);
    fprintf(stderr, "trace: %s\n", line);
    ConsoleUnlock();
}

/* Without -v the lines go nowhere, whatever DRAVOK_TRACE says: the tool's own messages say
 * what the user needs. */
static void DRAVOK_CALL DropTrace(const char* line, void* context) {
    (void)line;
    (void)context;
}

void ConsoleInstallTrace(int verbose) {
    CURL_SetTraceHandler(verbose ? PrintTrace : DropTrace, NULL);
}
