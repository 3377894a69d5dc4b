/* What the tool needs from the operating system beyond standard C: the terminal, Ctrl-C, file
 * facts and paths. One implementation per platform (platform_posix.c, platform_win32.c). */
#ifndef DRAVOK_GET_PLATFORM_H
#define DRAVOK_GET_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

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

#endif
