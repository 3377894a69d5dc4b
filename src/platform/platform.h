// The operating-system services the library needs, behind one interface.
// Subsystems include only this header; each platform folder (posix/,
// win32/) implements it with the same file names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace dravok::platform {

// ---- Dynamic loading (library.cpp) -------------------------------------

// Where OpenLibrary found a library.
enum class LibraryOrigin {
    kUsualSearch,   // POSIX: the dynamic loader's search; a path: as given
    kBesideModule,  // Windows: the folder of the module this library is in
    kSafeFolders,   // Windows: the program's folder or the system's
    kWideSearch     // Windows: the loader's full search, PATH included, the current folder not
};

// Loads a shared library by file name; null when it cannot be loaded. On
// Windows a bare name is looked for beside this library's own module, then
// in the program's and the system's folders, and only then through the
// loader's full search without the current folder, which a planted file on
// PATH can answer. origin, when given, tells where it was found.
void* OpenLibrary(const char* fileName, LibraryOrigin* origin = nullptr);
// Address of an exported function, or null.
void* FindSymbol(void* library, const char* name);
void CloseLibrary(void* library);
// File name of libcurl on this platform.
const char* CurlLibraryFileName();

// ---- Debugger output (debug_output.cpp) --------------------------------

// The platform's destination for trace lines when no host handler is set.
// POSIX has no debugger channel: lines go nowhere unless DRAVOK_TRACE=stderr,
// then to standard error, each followed by a newline and never interleaved.
void DebugOutput(const char* line);
// Whether DebugOutput takes lines at all (POSIX: DRAVOK_TRACE=stderr;
// Windows: always, a debugger may attach at any time).
bool DebugOutputWanted();
// A line that a host's trace handler has already received. POSIX drops it
// (the handler replaces standard error); Windows still sends it to the
// debugger, which is always listening there.
void DebugOutputBesideHandler(const char* line);
// A stored trace text (a fixed text or a format string of the message table,
// held as UTF-8 in the source) in the code page of this platform's trace:
// UTF-8 unchanged on POSIX, GBK (code page 936) on Windows. Only stored texts
// come here, never a formatted line, so inserted values keep their bytes.
std::string TraceText(const char* stored);

// ---- Code pages (codepage.cpp) -----------------------------------------

// Text in the process's narrow character set to UTF-16. Invalid sequences
// become U+FFFD. Null gives an empty text.
std::u16string NarrowToWide(const char* text);
// UTF-16 to the narrow character set (file-system bytes on POSIX); characters
// it cannot hold become '?'. Null gives an empty text.
std::string WideToNarrow(const char16_t* text);
// The same, for text that must name one thing only (a path): false, and out
// untouched, when the narrow set cannot hold a character of it.
bool WideToNarrowExact(const char16_t* text, std::string* out);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD. Null gives an empty text.
std::string WideToUtf8(const char16_t* text);

// ---- Files (file.cpp) --------------------------------------------------

enum class OpenMode {
    kCreateAlways,       // read and write; created when missing, emptied when present
    kReadExisting,       // read only; the file must exist
    kReadWriteExisting,  // read and write; the file must exist, nothing is truncated
    // Write only; a new file. Fails (LastErrorIsExists) when anything has the
    // name, a link or a dangling link included: no link is ever followed, so
    // a name the library chose is never turned into another file.
    kCreateNew,
    // Read only; the file must exist and the name must not be a link (the
    // link's target is never opened). Never blocks on a FIFO.
    kReadNoLink,
    // Write only, for a target that is no regular file (a device, a FIFO):
    // it must exist, and nothing is created or truncated. A FIFO that no
    // reader holds open fails at once instead of waiting for one.
    kWriteDevice
};

// A path as the platform's file calls take it best: file-system bytes on
// POSIX, UTF-16 on Windows, so that a path given as wide text keeps every
// character there. A wide path that the POSIX locale's character set cannot
// hold becomes an unnameable path, which every file call refuses (EILSEQ)
// instead of naming another file with a substitute character.
#if defined(_WIN32)
using NativePath = std::u16string;
#else
struct NativePath : std::string {
    using std::string::string;
    NativePath(std::string bytes) : std::string(std::move(bytes)) {}
    bool unnameable = false;
};
#endif
// From a narrow path (the narrow character set) and from a wide one.
NativePath PathFromNarrow(const char* path);
NativePath PathFromWide(const char16_t* path);
// False for the unnameable path above; always true on Windows.
bool Nameable(const NativePath& path);
// The path with an ASCII suffix appended ("file.bin" + ".part").
NativePath WithSuffix(const NativePath& path, const char* asciiSuffix);
// Names one file whatever path leads to it: device and inode on POSIX, the
// volume's serial number and the file index on Windows. A path that names
// another file than an open handle has another identity.
struct FileId {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    // A regular file, whose length means something; not part of the identity.
    // A pipe or a terminal (a tool writing to standard output) has none.
    bool regular = true;
    bool operator==(const FileId& other) const {
        return volume == other.volume && index == other.index;
    }
};

// An open file with a position. Movable, closes itself.
class File {
  public:
    File() = default;
    ~File() { Close(); }
    File(File&& other) noexcept : handle_(other.handle_), pipe_(other.pipe_) { other.handle_ = -1; }
    File& operator=(File&& other) noexcept {
        if (this != &other) {
            Close();
            handle_ = other.handle_;
            pipe_ = other.pipe_;
            other.handle_ = -1;
        }
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Narrow paths are taken as file-system bytes; wide ones are converted.
    bool Open(const char* path, OpenMode mode);
    bool Open(const char16_t* path, OpenMode mode);
    bool Open(const NativePath& path, OpenMode mode);
    bool IsOpen() const { return handle_ >= 0; }
    // Writes all n bytes at the current position; false when it could not.
    // A FIFO whose reader has gone fails the write (EPIPE) without the
    // signal that would otherwise end the process (POSIX).
    bool Write(const void* data, std::size_t n);
    // Reads up to n bytes at the current position: the count read (0 at the
    // end of the file), or -1.
    std::int64_t Read(void* data, std::size_t n);
    bool Seek(std::int64_t offset);
    // Length in bytes, or -1.
    std::int64_t Length() const;
    bool Truncate(std::int64_t length);
    // Reserves the file's blocks from offset for length bytes without
    // changing its length, so that later writes there need no allocation and
    // a full disk shows before them. kUnsupported where the file system has
    // no such call, and on Windows, where it was not measured to pay.
    enum class Reservation { kReserved, kUnsupported, kNoSpace, kFailed };
    Reservation Reserve(std::int64_t offset, std::int64_t length);
    bool Close();
    // The identity of the open file (see FileId); false when it cannot be read.
    bool Id(FileId* out) const;

  private:
    std::intptr_t handle_ = -1;
    bool pipe_ = false;  // a FIFO opened with kWriteDevice (POSIX)
};

// Puts the file `from` in the place of `to` in one step, so that a reader of
// `to` sees the old file or the new one whole, never a mix (rename on POSIX;
// on Windows a replacing move, retried briefly while another process, such
// as a virus scanner, holds `to` open). False when it could not.
bool RenameOver(const NativePath& from, const NativePath& to);
// Removes a file: true when it is gone afterwards, also when there was none.
bool RemoveFile(const NativePath& path);

// The identity of the file a path names now; false when none is there (or it
// cannot be read).
bool PathFileId(const NativePath::value_type* path, FileId* out);

// What a name holds itself, a link not followed (lstat on POSIX; on Windows
// the entry opened with FILE_FLAG_OPEN_REPARSE_POINT, a reparse point
// counting as a link).
enum class PathKind {
    kNone,  // nothing there
    kFile,  // a regular file
    kLink,
    kFolder,
    kOther  // no regular file: a device (/dev/null, NUL), a FIFO, a socket
};
struct PathFacts {
    PathKind kind = PathKind::kNone;
    FileId id;  // of the entry itself (the link, not its target)
};
// False when it cannot be learned; nothing there is kNone, and true.
bool PathFactsNoLink(const NativePath& path, PathFacts* out);

// n bytes from the system's random source; false when it cannot give them.
bool RandomBytes(void* out, std::size_t n);

// What a path names, learned without opening it (an open of a FIFO waits
// for its other end). A link is followed: never kLink; kNone also when it
// cannot be looked at.
PathKind KindOfPath(const NativePath& path);

// ---- Claims on files (file_claim.cpp) ----------------------------------

// A run's claim on its target file while it runs: a handle of the claim's
// own on the file and an exclusive lock through it, which every other claim
// on the same file, in this process or another, is refused while it lasts.
// The lock lives with this handle alone, so the run's other handles on the
// file may open and close freely (POSIX: flock; Windows: LockFileEx on one
// byte far past any end, which no write of the file's data reaches). On a
// network file system the lock may be advisory only, or not held at all.
class FileClaim {
  public:
    enum class Result {
        kClaimed,
        kHeld,       // another claim holds the file: nothing was changed
        kUnclaimed,  // no lock to be had (the file cannot be opened, or its
                     // file system locks nothing): the caller goes on without
    };
    FileClaim() = default;
    ~FileClaim() { Release(); }
    FileClaim(const FileClaim&) = delete;
    FileClaim& operator=(const FileClaim&) = delete;

    // Opens the file without truncating it, creating it empty when missing,
    // and locks it. A file this call created and could not keep (its lock
    // was refused) is left to the claim that holds it; one it could not lock
    // for want of locks is removed again.
    Result Take(const NativePath& path);
    bool Held() const { return handle_ >= 0; }
    // The claim created the file.
    bool Created() const { return created_; }
    // Ends the claim; the file stays.
    void Release();
    // Ends the claim and removes the file it created, when the path still
    // names that file and it is still empty; any other file stays.
    void ReleaseAndRemoveCreated(const NativePath& path);

  private:
    std::intptr_t handle_ = -1;
    bool created_ = false;
};

// Description of the last failed file operation on this thread.
std::string LastErrorText();
// Whether that failure was a missing file (or a missing folder on its path).
bool LastErrorIsNotFound();
// Whether it was a name already taken (an exclusive create).
bool LastErrorIsExists();

// ---- Threads and time (thread.cpp) -------------------------------------

using ThreadFunction = void (*)(void* argument);
struct Thread;  // opaque

// Starts a thread running fn(argument); null when it cannot be started.
Thread* StartThread(ThreadFunction fn, void* argument);
// Waits for the thread to end (once).
void JoinThread(Thread* thread);
// Releases the handle; joins first if nobody did.
void CloseThread(Thread* thread);
// True when called on the given thread.
bool IsCurrentThread(const Thread* thread);
int CurrentThreadId();

// A signal one thread raises and others wait for.
// Auto-reset (the default): a wait that returns true consumes the signal; a
// Set with no waiter is kept for the next wait. Manual-reset: once set, every
// wait returns at once until Reset.
// Set touches nothing of the event after a waiter can have seen the signal,
// so the waiter may destroy the event as soon as its wait returns.
class Event {
  public:
    enum class Mode { kAutoReset, kManualReset };
    explicit Event(Mode mode = Mode::kAutoReset);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    // Drops a signal nobody consumed.
    void Reset();
    // True when signalled within the time limit, false when it ran out.
    bool WaitMs(std::int64_t milliseconds);
    // Waits without a limit.
    void Wait();

  private:
    struct State;
    State* state_;
};

// ---- The calling thread's own record (thread_record.cpp) ---------------

// What the calling thread's last one-shot call left: plain bytes of a fixed
// size with nothing to destroy, so that a library unloaded while the thread
// lives on leaves no code of its own to run at the thread's end.
inline constexpr std::size_t kThreadRecordTextBytes = 256;
struct ThreadRecord {
    int made;  // 0 until the thread's first call
    int reason;
    int curlCode;
    int httpStatus;
    char text[kThreadRecordTextBytes];
};

// The calling thread's record, zeroed before its first use; null when the
// platform has none to give (then nothing is recorded for the thread).
ThreadRecord* CurrentThreadRecord();

// Milliseconds from an arbitrary start, monotonic.
std::int64_t TickCount();

// ---- Sockets (socket.cpp) --------------------------------------------------

// Gives a socket libcurl opened (not yet connected) a fixed receive buffer
// of about `bytes`, which also ends the system's growing of it; false when
// the system refused. On Windows the sockets' library is the one libcurl
// loaded: nothing is linked or loaded for it here.
bool SetReceiveBuffer(std::uintptr_t socket, int bytes);
void SleepMs(unsigned milliseconds);

}  // namespace dravok::platform
