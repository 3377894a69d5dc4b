/* A host built as MSVC builds one (clang for i686-pc-windows-msvc, linked
 * by lld-link with /safeseh against DRAVOK.lib alone, no C run-time): it
 * calls through the import library and, in exports.c (generated from
 * DRAVOK.def), takes the address of every export, so that each must link
 * and be bound by the loader. Exit status 0 when all went right. */
#include "dravok.h"

extern void* const dravok_all_exports[];
extern const int dravok_export_count;

static int g_lines;

static void DRAVOK_CALL CountLine(const char* line, void* context) {
    (void)line;
    (void)context;
    ++g_lines;
}

/* The entry point: its result is the process's exit status. */
int HostMain(void) {
    int bound = 0;
    for (int i = 0; i < dravok_export_count; ++i) {
        if (((void* volatile const*)dravok_all_exports)[i] != 0) ++bound;
    }
    CURL_SetTraceHandler(CountLine, 0);
    const int ready = CURL_Init();
    CURL_Free();
    CURL_SetTraceHandler(0, 0);
    /* The initialisation and the release lines. */
    if (ready != 1 || g_lines != 2) return 1;
    return bound == dravok_export_count && DRAVOK_VERSION > 0 ? 0 : 2;
}
