/* A host that loads the library by path at run time, as hosts do, for the
 * tests of what loading and tracing do to a process.
 *   trace_host LIB load   load and unload only; exit 3 if libcurl got loaded
 *   trace_host LIB init   CURL_Init, CURL_Free */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

static int CurlMapped(void) {
    FILE* maps = fopen("/proc/self/maps", "r");
    char line[4096];
    int found = 0;
    if (maps == NULL) return 0;
    while (fgets(line, sizeof line, maps) != NULL) found |= strstr(line, "libcurl") != NULL;
    fclose(maps);
    return found;
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stdout, "dlopen: %s\n", dlerror());
        return 2;
    }
    if (strcmp(argv[2], "init") == 0) {
        int (*init)(void) = (int (*)(void))dlsym(lib, "CURL_Init");
        void (*release)(void) = (void (*)(void))dlsym(lib, "CURL_Free");
        if (init == NULL || release == NULL || init() != 1) return 4;
        release();
    } else if (CurlMapped()) {
        return 3;
    }
    dlclose(lib);
    return CurlMapped() && strcmp(argv[2], "load") == 0 ? 3 : 0;
}
