/*
 * Answers the platform calls with Win32 and the Microsoft C runtime: console, file facts, folders,
 * clock, threads and locks. Most functions stand alone and turn a system failure into a plain
 * return value such as 0, -1 or NULL. The interrupt callback is the one piece of state kept
 * between calls. A thread's heap record carries its body and argument to the new thread and lives
 * until the join, while locks and signals are system objects laid over the caller's slots.
 */
#include <direct.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <windows.h>

#include "platform.h"
#include "text.h"

int PlatformTerminalWidth(void) {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!_isatty(_fileno(stderr)) || !GetConsoleScreenBufferInfo(err, &info)) return 0;
    /* Both edges are inclusive, hence the + 1: Left 0 and Right 119 make 120 columns. The window
       is measured, not the scroll buffer, which can be wider. */
    return info.srWindow.Right - info.srWindow.Left + 1;
}

static void (*g_onInterrupt)(void);

/* Windows calls this on a thread of its own, so the callback runs while the rest of the program
   goes on. TRUE keeps the default handler from ending the process on Ctrl+C or Ctrl+Break; after a
   close event Windows ends it anyway once the handler returns. */
static BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    if (g_onInterrupt) g_onInterrupt();
    return TRUE;
}

void PlatformCatchInterrupts(void (*onInterrupt)(void)) {
    /* Stored before the handler is registered, so that the first event already finds its callback. */
    g_onInterrupt = onInterrupt;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void PlatformEmergencyExit(const char* text, int status) {
    DWORD written = 0;
    /* Writes straight to the handle, past stdio and its locks, so the text gets out even while
       another thread is in the middle of printing. */
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, (DWORD)strlen(text), &written, NULL);
    ExitProcess((UINT)status);
}

void PlatformFileFacts(const char* path, FileFacts* out) {
    /* The early returns rely on this: all zero means that nothing is there. */
    memset(out, 0, sizeof *out);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) {
        /* A device such as NUL may have no attributes to read, yet it opens. */
        HANDLE device =
            CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
        if (device == INVALID_HANDLE_VALUE) return;
        /* NUL is a character device, so it exists with size 0 and isRegular 0. A disk object whose
           attributes could not be read still counts as absent. */
        out->exists = GetFileType(device) != FILE_TYPE_DISK;
        CloseHandle(device);
        return;
    }
    out->exists = 1;
    out->isFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out->isRegular = !out->isFolder && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
    /* The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
       High 1 and low 0 give 4294967296. */
    out->size = (int64_t)(((uint64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow);
    /* A FILETIME count of 100 ns steps since 1601, not Unix time: fit for comparing with another
       value from here. */
    out->modified = (int64_t)(((uint64_t)data.ftLastWriteTime.dwHighDateTime << 32) |
                              data.ftLastWriteTime.dwLowDateTime);
    /* Access 0 asks for neither reading nor writing, and the backup flag is what lets a folder be
       opened. If the open fails, device and inode stay 0 and the other facts still hold. */
    HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (file != INVALID_HANDLE_VALUE) {
        if (GetFileType(file) != FILE_TYPE_DISK) out->isRegular = 0;
        BY_HANDLE_FILE_INFORMATION info;
        if (GetFileInformationByHandle(file, &info)) {
            out->device = info.dwVolumeSerialNumber;
            out->inode = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
        }
        CloseHandle(file);
    }
}

int PlatformIsLink(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    /* INVALID_FILE_ATTRIBUTES has all bits set, so it must be ruled out before a single bit is
       tested. Junctions are reparse points too and count as links. */
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

int PlatformFolderWritable(const char* folder) {
    /* Folder permissions are ACLs here: trying is the only sure test. */
    char* probe =
        TextFormat("%s\\dravok-get-%lu.tmp", folder, (unsigned long)GetCurrentProcessId());
    /* CREATE_NEW cannot touch an existing file, and the delete-on-close flag removes the probe
       with its handle. The process id in the name keeps two running copies apart. */
    HANDLE file = CreateFileA(probe, GENERIC_WRITE, 0, NULL, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, NULL);
    free(probe);
    if (file == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_EXISTS;
    CloseHandle(file);
    return 1;
}

int PlatformFileWritable(const char* path) {
    /* Only the read-only attribute is looked at, not the ACL; a missing path gives 0. */
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

int PlatformNameFits(const char* path) {
    /* NTFS and FAT take 255 characters a name; bytes are an upper bound of them. */
    const char* name = path;
    /* Leaves name at the last component: "a\b/c.txt" gives "c.txt". A path that ends in a
       separator leaves an empty name, which fits. */
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return strlen(name) <= 255;
}

char* PlatformAbsolutePath(const char* path) {
    /* Given no buffer, _fullpath allocates one with malloc, so the caller frees the result
       whichever branch it came from. */
    char* full = _fullpath(NULL, path, 0);
    return full ? full : TextCopy(path);
}

int64_t PlatformFreeBytes(const char* folder) {
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExA(folder, &available, NULL, NULL)) return -1;
    return (int64_t)available.QuadPart;
}

int PlatformMakeFolders(const char* folder) {
    char* path = TextCopy(folder);
    int ok = 1;
    /* The walk starts one past the drive or the first character, so a leading separator is not
       taken for the end of a name. "C:\a\b" makes "C:\a", then "C:\a\b"; "a/b" makes "a", then
       "a/b". */
    size_t start = (path[0] && path[1] == ':') ? 2 : 0;
    for (char* p = path + start + 1;; ++p) {
        if (*p != '/' && *p != '\\' && *p != '\0') continue;
        char kept = *p;
        *p = '\0';
        /* EEXIST is the normal case for the upper folders. A plain file of that name gives it too,
           which the attribute test at the end catches. */
        if (_mkdir(path) != 0 && errno != EEXIST) ok = 0;
        *p = kept;
        if (!ok || kept == '\0') break;
    }
    /* Saved here because the calls below may change errno. It means something to the caller only
       when 0 is returned. */
    int error = errno;
    free(path);
    DWORD attributes = GetFileAttributesA(folder);
    if (ok && (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))) {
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
    HMODULE curl = GetModuleHandleA("libcurl.dll");
    /* GetModuleHandleA finds only a module already loaded and takes no reference to it, so there
       is nothing to release. */
    if (curl == NULL) return NULL;
    /* The version record's first two fields, as the POSIX build reads them. */
    struct VersionPrefix {
        int age;
        const char* version;
    };
    FARPROC address = GetProcAddress(curl, "curl_version_info");
    if (address == NULL) return NULL;
    const struct VersionPrefix*(__cdecl * info)(int) = NULL;
    memcpy(&info, &address, sizeof info);
    const struct VersionPrefix* record = info(0);
    return record ? record->version : NULL;
}

void PlatformBinaryStdout(void) {
    /* In text mode the runtime would turn each "\n" byte into "\r\n" and so damage a binary
       download. */
    _setmode(_fileno(stdout), _O_BINARY);
}

int PlatformIsSeparator(char c) {
    return c == '/' || c == '\\';
}

double PlatformNowSeconds(void) {
    LARGE_INTEGER frequency, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    /* The counter's zero point is arbitrary, so only the difference of two results has a meaning. */
    return (double)now.QuadPart / (double)frequency.QuadPart;
}

void PlatformSleepMs(int ms) {
    /* The test also keeps negatives out: -1 as a DWORD is INFINITE. */
    if (ms > 0) Sleep((DWORD)ms);
}

/* Must outlive the thread, which reads body and argument from it; PlatformJoinThread frees it. */
struct PlatformThread {
    HANDLE handle;
    void (*body)(void*);
    void* argument;
};

static unsigned __stdcall ThreadStart(void* argument) {
    PlatformThread* thread = argument;
    thread->body(thread->argument);
    return 0;
}

PlatformThread* PlatformStartThread(void (*body)(void* argument), void* argument) {
    PlatformThread* thread = malloc(sizeof *thread);
    if (thread == NULL) return NULL;
    thread->body = body;
    thread->argument = argument;
    /* _beginthreadex, not CreateThread: the C library's per-thread state is set up for it. */
    uintptr_t handle = _beginthreadex(NULL, 0, ThreadStart, thread, 0, NULL);
    if (handle == 0) {
        free(thread);
        return NULL;
    }
    /* The new thread may already be running before this store, so ThreadStart must not read
       handle. */
    thread->handle = (HANDLE)handle;
    return thread;
}

void PlatformJoinThread(PlatformThread* thread) {
    if (thread == NULL) return;
    /* Waits without limit, so body must return by itself and a thread must not join itself. Join
       each thread once: the record is gone afterwards. */
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    free(thread);
}

/* The slots hold the system's objects in place: each is one pointer, all zero when new. */
_Static_assert(sizeof(SRWLOCK) == sizeof(void*), "an SRWLOCK is one pointer");
_Static_assert(sizeof(CONDITION_VARIABLE) == sizeof(void*), "a CONDITION_VARIABLE is one pointer");

static PSRWLOCK SystemLock(PlatformLock* lock) {
    return (PSRWLOCK)(void*)&lock->slot;
}

void PlatformLockTake(PlatformLock* lock) {
    /* An SRW lock is not recursive: a thread that takes it twice hangs. */
    AcquireSRWLockExclusive(SystemLock(lock));
}

void PlatformLockRelease(PlatformLock* lock) {
    ReleaseSRWLockExclusive(SystemLock(lock));
}

void PlatformSignalWake(PlatformSignal* signal) {
    WakeAllConditionVariable((PCONDITION_VARIABLE)(void*)&signal->slot);
}

void PlatformSignalWait(PlatformSignal* signal, PlatformLock* lock, int ms) {
    /* The lock must be held on entry; it is released during the sleep and held again on return,
       also after a timeout. Wakes can be spurious, so callers test their condition again. An ms of
       0 or less does not wait. */
    SleepConditionVariableSRW((PCONDITION_VARIABLE)(void*)&signal->slot, SystemLock(lock),
                              ms > 0 ? (DWORD)ms : 0, 0);
}
