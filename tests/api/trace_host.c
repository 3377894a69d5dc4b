/* A host that loads the library by path at run time, as hosts do, for the
 * tests of what loading and tracing do to a process.
 *   trace_host LIB load   load and unload only; exit 3 if libcurl got loaded
 *   trace_host LIB init   CURL_Init, CURL_Free
 *   trace_host LIB outcome  on a thread: a call's outcome read, the library
 *                           unloaded and loaded again, read again; the thread
 *                           ends after the last unload */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

/* The fields CURLOutcome starts with; the text follows (256 bytes). */
typedef struct {
    int reason, curlCode, httpStatus;
    char text[256];
} Outcome;

static int CurlMapped(void) {
    FILE* maps = fopen("/proc/self/maps", "r");
    char line[4096];
    int found = 0;
    if (maps == NULL) return 0;
    while (fgets(line, sizeof line, maps) != NULL) found |= strstr(line, "libcurl") != NULL;
    fclose(maps);
    return found;
}

static int LibraryMapped(const char* path) {
    const char* name = strrchr(path, '/');
    FILE* maps = fopen("/proc/self/maps", "r");
    char line[4096];
    int found = 0;
    if (maps == NULL) return 0;
    name = name != NULL ? name + 1 : path;
    while (fgets(line, sizeof line, maps) != NULL) found |= strstr(line, name) != NULL;
    fclose(maps);
    return found;
}

/* Without CURL_Init a call fails as not initialised, which its outcome says. */
static int CallAndRead(void* lib, Outcome* out) {
    char* (*page)(const char*, int*) =
        (char* (*)(const char*, int*))dlsym(lib, "CURL_GetWebContent");
    int (*last)(Outcome*) = (int (*)(Outcome*))dlsym(lib, "CURL_GetLastOutcome");
    int length = 0;
    if (page == NULL || last == NULL) return -1;
    page("http://127.0.0.1:9/", &length);
    return last(out);
}

static int ReadOnly(void* lib, Outcome* out) {
    int (*last)(Outcome*) = (int (*)(Outcome*))dlsym(lib, "CURL_GetLastOutcome");
    return last != NULL ? last(out) : -1;
}

static void* OutcomeThread(void* path) {
    Outcome o;
    void* lib = dlopen((const char*)path, RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) return NULL;
    int first = CallAndRead(lib, &o);
    printf("first=%d reason=%d text=%s\n", first, o.reason, o.text);
    dlclose(lib);
    printf("unloaded=%d\n", !LibraryMapped((const char*)path));
    lib = dlopen((const char*)path, RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) return NULL;
    memset(&o, 0x5A, sizeof o);
    int second = ReadOnly(lib, &o);
    printf("second=%d reason=%d\n", second, o.reason);
    dlclose(lib);
    fflush(stdout);
    return (void*)1;
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    if (strcmp(argv[2], "outcome") == 0) {
        pthread_t thread;
        void* done = NULL;
        if (pthread_create(&thread, NULL, OutcomeThread, argv[1]) != 0) return 2;
        pthread_join(thread, &done);
        /* The thread has ended with the library unloaded: nothing of it ran
         * at the thread's end. */
        return done != NULL ? 0 : 5;
    }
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
