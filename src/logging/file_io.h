// The logging library's own log file access, below the file objects of the rest of the system:
// one open descriptor per backend, opened with retries inside a time budget, appended to at the
// end, and a few folder and file helpers. Failures never throw: they are reported through
// ReportError and answered by false or -1.
//
// Log files are opened without following links, created exclusively and owner-read-write only,
// and closed on exec.
// While a file is open its writer holds an exclusive advisory lock on it (flock), which stands in
// for the share mode "others may read, not write": a second writer fails to open it and retries
// within its budget; readers are not affected.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace Logging {

class FileIo {
public:
    FileIo() = default;
    virtual ~FileIo();
    FileIo(const FileIo&) = delete;
    FileIo& operator=(const FileIo&) = delete;

    // The path of generation n (0 the current file).
    virtual std::string GetLogFileName(uint32_t n) = 0;

    // Opens (creating when missing) the path, or generation 0 when null; without `append` the
    // content is truncated once the lock is held. Retries every millisecond until `budgetMs` has
    // passed (0: one attempt). Reports "FileIo(<path>): open failed. Error <errno>" on failure.
    // The lock is taken on the file the path names once it is held: a file another process moved
    // away from the path meanwhile (a rotation) is let go and the path opened again.
    bool Open(bool append, uint32_t budgetMs, const char* path = nullptr);
    void Close();
    // Appends at the end of the file (opened for appending: the system writes at the end in the
    // same call); answers the end position after the write, or -1 on failure
    // (reported as "FileIo(<path>): write() failed: <errno>").
    int64_t Write(const void* data, size_t size);
    // The tail of generation `index` (or of `path`): its last `lines` lines (all for 0 or less).
    // Answers 0, or LOGGING_RC_NO_ACCESS when the file cannot be read.
    uint32_t ReadLog(int32_t lines, std::string& out, uint32_t index, const char* path = nullptr);

    // Rotation of the open file 0, whose lock this writer holds: it takes the name `aside` (where
    // nothing stands: the caller removed what did), and a new empty file 0, made and locked under
    // a name of its own first, takes the path in one rename. The path never names a file that
    // another process could take (it names the old file, then the new one), so the lock is kept
    // through the whole rotation. Where the file system makes no second name for a file, the file
    // is renamed and file 0 opened again: another process may take it in that moment. A file the
    // path no longer names (removed by hand) is left and file 0 opened anew. Failures are reported
    // (a rename's as `who`'s).
    enum class MoveResult {
        kMoved,    // the old file is at `aside`, a new file 0 is open
        kNotMoved, // nothing moved: the old file stays open at the path
        kClosed,   // no file 0 is open (the next write opens one)
    };
    MoveResult MoveAside(const std::string& aside, const char* who);
    // The steps of such a rotation on any writer's descriptor: `fd`, locked by the caller and
    // named `path`, takes the name `aside`, and a new empty file made with `flags` (plus those of
    // CreateNew), locked, takes the path. Failures are reported as MoveAside reports them.
    enum class MoveStep {
        kSwapped,  // the old file is at `aside`, `*made` is the new file 0, locked
        kRenamed,  // no second name could be made: the old file was renamed, the path is free
        kNotMoved, // nothing moved
        kFailed,   // the old file is at `aside` alone, the path is free (errno says why)
        kGone,     // the path no longer names `fd` (removed or replaced by hand): nothing moved
    };
    static MoveStep MoveLockedFile(int fd, const std::string& path, const std::string& aside, int flags,
                                   const char* who, int* made);
    // Whether the open file `fd` is the one `path` names (a lock taken on a file that another
    // writer's rotation moved away meanwhile is on a generation, not on the log).
    static bool IsAtPath(int fd, const std::string& path);

    bool IsOpen() const { return m_fd != -1; }
    // The system error of the last open that failed (EWOULDBLOCK: another process holds the
    // file), 0 once an open succeeded.
    int OpenError() const { return m_openError; }
    // The open file was opened by the process this one was forked from: it is that process's to
    // cut or rotate, and this one only appends whole records to it.
    bool Inherited() const { return m_fd != -1 && m_ownerPid != ::getpid(); }
    int Descriptor() const { return m_fd; }
    // The file's modification time (seconds since 1970) read right after the last open.
    int64_t OpenTime() const { return m_openTime; }

    // A symbolic link in place of the path's folder is replaced by a real folder, one in place of
    // the file is deleted; false when that fails. A missing folder is not created.
    static bool PrepareFolder(const std::string& path);
    // PrepareFolder, then open(2) with `flags` plus close-on-exec and no-follow; -1 on failure.
    static int OpenRaw(const std::string& path, int flags, unsigned mode);
    // PrepareFolder, then opens the existing file (never through a link, a pipe or another user's
    // regular file: EPERM) with `flags` plus close-on-exec, or creates it exclusively with
    // mode 0600; -1 with errno on failure.
    static int OpenOrCreate(const std::string& path, int flags, bool* created = nullptr);
    // A new file, made exclusively (never in place of a link or another file) with mode 0600.
    static int CreateNew(const std::string& path, int flags);
    // Called by CreateNew with the path right before it makes the file (tests that plant something
    // at the name at the last moment); null removes it.
    using CreateHook = void (*)(const std::string& path);
    static void SetBeforeCreateForTesting(CreateHook hook);
    // Called by Open (and by the gzip writer's open) with the path between the open of the file
    // and the taking of its lock (tests that move the file away right there); null removes it.
    static void SetBeforeLockForTesting(CreateHook hook);
    // Calls that hook, where one is set.
    static void BeforeLock(const std::string& path);
    // Opens an existing regular file for reading, close-on-exec and never through a link. The open
    // does not wait (a pipe at the name would wait for a writer for good) and anything but a
    // regular file is refused: -1 with errno EINVAL and `notRegular` set. The descriptor it
    // answers blocks as usual.
    static int OpenForReading(const std::string& path, bool* notRegular = nullptr);
    // Replaces the system's write for the appending writes of log files (tests of a full disk);
    // null restores it.
    using AppendFunction = ssize_t (*)(int fd, const void* data, size_t size);
    static void SetAppendFunctionForTesting(AppendFunction function);
    // write(2), or the function a test put in its place.
    static ssize_t Append(int fd, const void* data, size_t size);
    // A new close-on-exec descriptor for the same open file, or -1 (reported, errno kept).
    static int DuplicateDescriptor(int fd, const char* name);
    // The descriptor's modification time; the current time when it cannot be read (reported).
    static int64_t GetModifyTime(int fd);

protected:
    int m_fd = -1;
    int64_t m_openTime = 0;
    int64_t m_size = 0;   // the end of the open file (of what this process wrote to it, when inherited)
    pid_t m_ownerPid = 0; // the process that opened it
    int m_openError = 0;  // see OpenError
};

// Calls `callback` (full path, file name, last-write time in 100 ns units since 1601 as local
// time, context) for every file of `folder` whose name starts with `prefix` and ends with "." and
// `extension` (either may be null), in directory order, until the callback answers false.
// Sub-folders are never passed.
using ListFilesCallback = bool (*)(const std::string& path, const std::string& name, uint64_t lastWrite,
                                   void* context);
void ListFiles(const std::string& folder, const char* prefix, const char* extension,
               ListFilesCallback callback, void* context);

// Whether two times (seconds since the epoch) fall on one local calendar day.
bool SameLocalDay(int64_t a, int64_t b);
// The local day of the month of a time, for the rotation reports.
int LocalDayOfMonth(int64_t seconds);

} // namespace Logging
