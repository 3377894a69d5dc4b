/* What the tool needs from the operating system beyond standard C: the terminal, Ctrl-C, file
 * facts and paths, threads, locks, clocks and waits. One implementation per platform
 * (platform_posix.c, platform_win32.c); no other file of the tool calls the system. */
#ifndef DRAVOK_GET_PLATFORM_H
#define DRAVOK_GET_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#ifndef _WIN32
#include <pthread.h>
#endif

/* Columns of the terminal on standard error; 0 when standard error is no terminal. */
int PlatformTerminalWidth(void);

/* Calls onInterrupt for each Ctrl-C (or termination request). It runs in a signal handler or on
 * a thread of the system's: it may only touch flags and call PlatformEmergencyExit. */
void PlatformCatchInterrupts(void (*onInterrupt)(void));

/* Writes text to standard error and ends the process at once with status; safe in a signal
 * handler. */
void PlatformEmergencyExit(const char* text, int status);

typedef struct FileFacts {
    int exists;
    int isFolder;
    int isRegular;
    int64_t size;
    int64_t modified; /* seconds or system ticks, only compared for equality */
    uint64_t device, inode;
} FileFacts;

/* What the path names now; exists is 0 when nothing is there. */
void PlatformFileFacts(const char* path, FileFacts* out);

/* 1 when the name itself is a link (a symbolic link, on Windows any reparse point), whatever
 * it points to. */
int PlatformIsLink(const char* path);

/* 1 when the process may create files in folder / write into file. */
int PlatformFolderWritable(const char* folder);
int PlatformFileWritable(const char* path);

/* 1 when the file system takes path as a name (each part and the whole within its limits). */
int PlatformNameFits(const char* path);

/* The path made absolute, in new memory (free it); a copy of path when that fails. */
char* PlatformAbsolutePath(const char* path);

/* Bytes free for the process on the disk that holds folder; -1 unknown. */
int64_t PlatformFreeBytes(const char* folder);

/* Creates folder and its missing parents; 0 and errno set on failure. */
int PlatformMakeFolders(const char* folder);

/* The last system error as text, for the message that explains it. */
const char* PlatformErrorText(int error);

/* The version text of the libcurl that the library has loaded (call it between CURL_Init and
 * CURL_Free); NULL when it cannot be asked. */
const char* PlatformLibcurlVersion(void);

/* Standard output takes bytes as they are (no newline translation). */
void PlatformBinaryStdout(void);

/* The path separators of the platform: is c one of them. */
int PlatformIsSeparator(char c);

/* ---- Threads, locks, clocks and waits ---- */

/* Seconds on a clock that only goes forward (not the time of day), for intervals. */
double PlatformNowSeconds(void);

/* Waits ms milliseconds (at least 0). */
void PlatformSleepMs(int ms);

/* A thread of the tool's: body(argument) runs on it. */
typedef struct PlatformThread PlatformThread;

/* Starts body(argument) on a new thread; NULL when it cannot be started. */
PlatformThread* PlatformStartThread(void (*body)(void* argument), void* argument);

/* Waits for the thread's end and releases it. */
void PlatformJoinThread(PlatformThread* thread);

/* A lock, and a signal that a thread holding the lock waits on, each usable from static storage
 * as PLATFORM_LOCK_INIT / PLATFORM_SIGNAL_INIT give it, with no set-up or clean-up: a system's
 * object in place (an SRWLOCK and a CONDITION_VARIABLE, each one pointer, on Windows). */
#ifdef _WIN32
typedef struct PlatformLock {
    void* slot;
} PlatformLock;
typedef struct PlatformSignal {
    void* slot;
} PlatformSignal;
#define PLATFORM_LOCK_INIT \
    { 0 }
#define PLATFORM_SIGNAL_INIT \
    { 0 }
#else
typedef struct PlatformLock {
    pthread_mutex_t mutex;
} PlatformLock;
typedef struct PlatformSignal {
    pthread_cond_t cond;
} PlatformSignal;
#define PLATFORM_LOCK_INIT \
    { PTHREAD_MUTEX_INITIALIZER }
#define PLATFORM_SIGNAL_INIT \
    { PTHREAD_COND_INITIALIZER }
#endif

void PlatformLockTake(PlatformLock* lock);
void PlatformLockRelease(PlatformLock* lock);

/* Wakes every thread waiting on signal; call it with the waiters' lock held. */
void PlatformSignalWake(PlatformSignal* signal);

/* With lock held: waits until the signal wakes this thread or ms milliseconds have passed (a
 * wake-up may also come early), and holds the lock again on return. */
void PlatformSignalWait(PlatformSignal* signal, PlatformLock* lock, int ms);

#endif
