/*
 * Implements the tool's system layer with POSIX calls. Interrupts pass from the signal handler to
 * one registered callback, held in the file's only shared variable. File queries turn a failed
 * call into a plain answer such as 0, -1 or a copy of the path, while PlatformMakeFolders reports
 * its cause through errno. A thread lives in a heap block that PlatformStartThread makes and
 * PlatformJoinThread frees, and waits pair a mutex with a condition variable.
 */
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include "platform.h"
#include "text.h"

int PlatformTerminalWidth(void) {
    if (!isatty(STDERR_FILENO)) return 0;
    struct winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    /* A terminal that reports no width is taken as 80 columns, since 0 would mean no terminal. */
    return 80;
}

static void (*g_onInterrupt)(void);

static void OnSignal(int signal) {
    (void)signal;
    if (g_onInterrupt) g_onInterrupt();
}

void PlatformCatchInterrupts(void (*onInterrupt)(void)) {
    /* Set before the handlers are installed, so the first signal already finds its callback. */
    g_onInterrupt = onInterrupt;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    /* With sa_flags left at 0 there is no SA_RESTART: a blocking call that a signal interrupts can
       fail with EINTR instead of resuming. */
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
    /* A closed pipe on standard output is an error of the write, not the end of the process. */
    signal(SIGPIPE, SIG_IGN);
}

void PlatformEmergencyExit(const char* text, int status) {
    /* write and _exit may be called in a signal handler, unlike stdio and exit. Buffered stdio
       output is not flushed and atexit handlers do not run. */
    ssize_t written = write(STDERR_FILENO, text, strlen(text));
    (void)written;
    _exit(status);
}

void PlatformFileFacts(const char* path, FileFacts* out) {
    memset(out, 0, sizeof *out);
    struct stat st;
    /* stat follows links, so a link whose target is gone counts as not existing; PlatformIsLink
       still sees it. */
    if (stat(path, &st) != 0) return;
    out->exists = 1;
    out->isFolder = S_ISDIR(st.st_mode);
    out->isRegular = S_ISREG(st.st_mode);
    out->size = (int64_t)st.st_size;
    /* Whole nanoseconds, so two changes within the same second can still differ. */
    out->modified = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
    out->device = (uint64_t)st.st_dev;
    out->inode = (uint64_t)st.st_ino;
}

int PlatformIsLink(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

int PlatformFolderWritable(const char* folder) {
    /* Creating a file needs search permission on the folder as well as write permission. */
    return access(folder, W_OK | X_OK) == 0;
}

int PlatformFileWritable(const char* path) {
    return access(path, W_OK) == 0;
}

int PlatformNameFits(const char* path) {
    /* PATH_MAX includes the terminating NUL, hence >= and not >. */
    if (strlen(path) >= PATH_MAX) return 0;
    const char* name = strrchr(path, '/');
    name = name ? name + 1 : path;
    char* folder = name == path ? TextCopy(".") : TextCopyN(path, (size_t)(name - path));
    long limit = pathconf(folder[0] ? folder : "/", _PC_NAME_MAX);
    free(folder);
    /* pathconf gives -1 when there is no limit or it cannot tell, for instance because the folder
       does not exist yet; the name is then accepted. */
    return limit <= 0 || strlen(name) <= (size_t)limit;
}

char* PlatformAbsolutePath(const char* path) {
    /* realpath also resolves links and fails for a path that does not exist; the result is heap
       memory either way. */
    char* real = realpath(path, NULL);
    return real ? real : TextCopy(path);
}

int64_t PlatformFreeBytes(const char* folder) {
    struct statvfs fs;
    if (statvfs(folder, &fs) != 0) return -1;
    /* f_bavail leaves out the blocks reserved for privileged users, and is counted in units of
       f_frsize. */
    return (int64_t)fs.f_bavail * (int64_t)fs.f_frsize;
}

int PlatformMakeFolders(const char* folder) {
    char* path = TextCopy(folder);
    int ok = 1;
    /* Cuts the path at each '/' in turn: "/a/b" makes "/a", then "/a/b". Starting at the second
       character keeps a leading '/' from giving an empty name. */
    for (char* p = path + 1;; ++p) {
        if (*p != '/' && *p != '\0') continue;
        char kept = *p;
        *p = '\0';
        if (mkdir(path, 0777) != 0 && errno != EEXIST) ok = 0;
        *p = kept;
        if (!ok || kept == '\0') break;
    }
    /* Kept aside because the calls below may change errno before the caller reads it. */
    int error = errno;
    free(path);
    struct stat st;
    /* EEXIST is also what mkdir reports for a regular file of that name, so the end result is
       checked to be a folder. */
    if (ok && (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode))) {
        ok = 0;
        error = ENOTDIR;
    }
    errno = error;
    return ok;
}

const char* PlatformErrorText(int error) {
    return strerror(error);
}

const char* PlatformLibcurlVersion(void) {
    /* The library's own load of it: no other libcurl is brought in. */
    void* curl = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD);
    if (curl == NULL) return NULL;
    /* curl_version_info, not curl_version: the latter has every dependency
     * describe itself, and some keep what they allocate for it past the
     * unload. Only the record's first two fields are read, whose layout
     * every version of it keeps. */
    struct VersionPrefix {
        int age;
        const char* version;
    };
    /* Filled through a void** because ISO C defines no conversion from an object pointer to a
       function pointer. */
    const struct VersionPrefix* (*info)(int) = NULL;
    *(void**)&info = dlsym(curl, "curl_version_info");
    const struct VersionPrefix* record = info ? info(0) : NULL;
    const char* text = record ? record->version : NULL;
    /* Drops only the reference that dlopen added here. The text lies in libcurl's own memory, so
       it is valid only while the library keeps libcurl loaded. */
    dlclose(curl);
    return text;
}

void PlatformBinaryStdout(void) {}

int PlatformIsSeparator(char c) {
    return c == '/';
}

double PlatformNowSeconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

void PlatformSleepMs(int ms) {
    if (ms <= 0) return;
    struct timespec left = {ms / 1000, (long)(ms % 1000) * 1000000L};
    /* A signal (Ctrl-C) ends the sleep early: the caller looks at its flag then. */
    nanosleep(&left, NULL);
}

/* Carries the body and its argument to the new thread, and the thread's handle to the join. */
struct PlatformThread {
    pthread_t thread;
    void (*body)(void*);
    void* argument;
};

static void* ThreadStart(void* argument) {
    PlatformThread* thread = argument;
    thread->body(thread->argument);
    return NULL;
}

PlatformThread* PlatformStartThread(void (*body)(void* argument), void* argument) {
    PlatformThread* thread = malloc(sizeof *thread);
    if (thread == NULL) return NULL;
    /* Both fields are set before pthread_create, as the new thread may read them at once. */
    thread->body = body;
    thread->argument = argument;
    if (pthread_create(&thread->thread, NULL, ThreadStart, thread) != 0) {
        free(thread);
        return NULL;
    }
    return thread;
}

void PlatformJoinThread(PlatformThread* thread) {
    if (thread == NULL) return;
    pthread_join(thread->thread, NULL);
    /* The block is released only here, so each started thread has to be joined, and just once. */
    free(thread);
}

void PlatformLockTake(PlatformLock* lock) {
    pthread_mutex_lock(&lock->mutex);
}

void PlatformLockRelease(PlatformLock* lock) {
    pthread_mutex_unlock(&lock->mutex);
}

void PlatformSignalWake(PlatformSignal* signal) {
    pthread_cond_broadcast(&signal->cond);
}

void PlatformSignalWait(PlatformSignal* signal, PlatformLock* lock, int ms) {
    /* A statically made signal waits on the time of day: its clock cannot be chosen. */
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    /* The wait takes a point in time, not a duration, and refuses a tv_nsec of a full second or
       more. With 900000000 ns on the clock and ms 250, the sum 1150000000 carries one second and
       leaves 150000000. */
    until.tv_sec += ms / 1000;
    until.tv_nsec += (long)(ms % 1000) * 1000000L;
    until.tv_sec += until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    /* The result is dropped: a wake-up and a timeout look alike, so the caller has to test its own
       condition again. */
    pthread_cond_timedwait(&signal->cond, &lock->mutex, &until);
}
