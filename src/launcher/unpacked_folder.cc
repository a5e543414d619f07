#include "launcher/unpacked_folder.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "core/catalogue.h"
#include "core/error.h"
#include "core/error_codes.h"
#include "core/guid.h"
#include "core/strings.h"
#include "core/text_conversion.h"
#include "core/trace_location.h"
#include "file/file_errors.h"
#include "file/local_path.h"
#include "file/path_codec.h"
#include "launcher/child_process.h"
#include "messages/message_keys.h"
#include "module/module_archive.h"
#include "platform/jobs.h"
#include "platform/last_error.h"
#include "platform/std_mutex.h"

namespace Launcher {
namespace {

using Common::Error;
using Common::WString;
using Platform::ScopedFd;

constexpr uint32_t kInternalError = Common::MakeErrorCode(Common::ErrorModule::kTemporaryDirectory, 0x4E20);
constexpr size_t kCopyBufferSize = 0x10000;
// As many links as the system itself follows in one path.
constexpr int kMaxLinks = 40;

Common::TraceLocation FolderLocation() { return TRACE_LOCATION_NAMED("LoadFiles::FilesHolder::FilesHolder"); }

Error PathError(const Common::TraceLocation& location, const char* call, uint32_t code,
                const std::string& path, int err) {
    Platform::SetLastErrorFromErrno(err, path.c_str());
    return MakeWin32PathError(location, call, code, NativeToWidePath(path).c_str());
}

// A folder in which another user may rename or replace what is in it: one of a user other than
// this one and the administrator, or one that others may write to without the sticky bit (which
// keeps each entry to its owner).
bool OpenToOthers(const struct stat& st) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return true;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}

// The components of a path, in order ("" and "." left out).
void PushComponents(const std::string& path, std::vector<std::string>& reversed) {
    std::vector<std::string> parts;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) reversed.push_back(*it);
}

std::string Joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Opens the folder `path` (absolute) from the root down, each component checked on the descriptor
// it was opened as: a folder must not be open to others (above), a link must belong to this user or
// the administrator (only the link's owner can change where it points; another user may replace
// a link of theirs even in a sticky folder), and its target is walked the same way. Every folder
// reached so has only checked folders above it, so no other user can move any of them. Nothing is
// made: a component that is missing or no folder leaves the answer invalid, with `missing` the
// path that is missing and `err` ENOENT or ENOTDIR. Answers the base's descriptor (O_PATH).
ScopedFd OpenCheckedBase(const std::string& path, std::string& missing, int& err) {
    const auto location = FolderLocation();
    ScopedFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!current.Valid() || ::fstat(current.Get(), &st) != 0)
        throw PathError(location, "open", FileError::Open, "/", errno);
    if (OpenToOthers(st)) throw PathError(location, "lstat", FileError::AccessDenied, "/", EACCES);
    std::string walked = "/";
    std::vector<std::string> pending; // the components still to walk, the next one last
    PushComponents(path, pending);
    int links = 0;
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (name == "..") {
            // The folder above one reached so far was checked on the way to it.
            current.Reset(::openat(current.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!current.Valid()) throw PathError(location, "open", FileError::Open, walked, errno);
            const size_t slash = walked.rfind('/');
            walked = slash == 0 || slash == std::string::npos ? "/" : walked.substr(0, slash);
            continue;
        }
        const std::string next = Joined(walked, name);
        ScopedFd entry(::openat(current.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!entry.Valid() && (errno == ENOENT || errno == ENOTDIR)) {
            missing = next;
            err = errno;
            return ScopedFd();
        }
        if (!entry.Valid() || ::fstat(entry.Get(), &st) != 0)
            throw PathError(location, "open", FileError::Open, next, errno);
        if (S_ISLNK(st.st_mode)) {
            if (st.st_uid != ::geteuid() && st.st_uid != 0)
                throw PathError(location, "lstat", FileError::AccessDenied, next, EACCES);
            if (++links > kMaxLinks) throw PathError(location, "open", FileError::Open, next, ELOOP);
            char target[PATH_MAX];
            const ssize_t size = ::readlinkat(entry.Get(), "", target, sizeof target);
            if (size <= 0 || static_cast<size_t>(size) >= sizeof target)
                throw PathError(location, "readlink", FileError::Open, next, size < 0 ? errno : ENAMETOOLONG);
            const std::string text(target, static_cast<size_t>(size));
            if (text.front() == '/') {
                current.Reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!current.Valid()) throw PathError(location, "open", FileError::Open, "/", errno);
                walked.assign(1, '/');
            }
            PushComponents(text, pending);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            missing = next;
            err = ENOTDIR;
            return ScopedFd();
        }
        if (OpenToOthers(st)) throw PathError(location, "lstat", FileError::AccessDenied, next, EACCES);
        current = std::move(entry);
        walked = next;
    }
    return current;
}

constexpr char kSystemTemporaryFolder[] = "/tmp";

// The base folder as an absolute path: the one given, else $TMPDIR, else /tmp; a relative one
// below the current folder.
std::string BasePath(const WString& basePath) {
    std::string path;
    if (!basePath.empty()) {
        path = ChildProcess::NativeText(basePath);
    } else {
        const char* tmp = std::getenv("TMPDIR");
        path = tmp != nullptr && tmp[0] != '\0' ? tmp : kSystemTemporaryFolder;
    }
    if (path.front() != '/') {
        char* current = ::getcwd(nullptr, 0);
        if (current == nullptr) throw PathError(FolderLocation(), "getcwd", FileError::Open, path, errno);
        path = Joined(current, path);
        std::free(current);
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Removes what the folder `folder` holds, never following a link: its entries are read first and
// then removed, folders with their contents.
void RemoveContents(int folder) {
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return;
    DIR* dir = ::fdopendir(listed);
    if (dir == nullptr) {
        ::close(listed);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        if (::unlinkat(folder, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) continue;
        const int inner = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0) continue;
        RemoveContents(inner);
        ::close(inner);
        ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    }
}

// The mount point of the file system that holds the folder `path` (absolute, as shown): the
// highest folder above it on the same device.
std::string MountPoint(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return path;
    std::string mount = path;
    while (mount != "/") {
        const size_t slash = mount.rfind('/');
        const std::string parent = slash == 0 ? "/" : mount.substr(0, slash);
        struct stat above {};
        if (::stat(parent.c_str(), &above) != 0 || above.st_dev != st.st_dev) break;
        mount = parent;
    }
    return mount;
}

// Megabytes, rounded up (needed) or down (free).
uint64_t MegabytesUp(uint64_t bytes) { return (bytes + (uint64_t{1} << 20) - 1) >> 20; }
uint64_t MegabytesDown(uint64_t bytes) { return bytes >> 20; }

// What a $TMPDIR passed over is, in words: "does not exist" or "is no folder".
std::string PassedOverWhy(int err) { return err == ENOTDIR ? "is no folder" : "does not exist"; }

// No folder where programs may run: `refused` lies on the noexec mount `mount`, and the current
// folder `current` could not take the payload either (`why`); `passedOver` is the $TMPDIR passed
// over for `refused` (with `passedOverError`), empty for none. One line that names them and the
// remedy.
Error NoExecError(const std::string& refused, const std::string& mount, const std::string& current,
                  const std::string& why, const std::string& passedOver, int passedOverError) {
    const Common::WString remedy = FolderRemedy();
    if (!passedOver.empty())
        return Error(FolderLocation(), kErrorNoExecFolder,
                     Common::Format(Common::GetMessageText(Msg::LauncherNoExecFolderTmpdirMissing), refused,
                                    mount, current, why, passedOver, PassedOverWhy(passedOverError), remedy));
    return Error(FolderLocation(), kErrorNoExecFolder,
                 Common::Format(Common::GetMessageText(Msg::LauncherNoExecFolder), refused, mount, current,
                                why, remedy));
}

// Whether the user could unpack into a folder made in `folder`: it is a folder this user may write
// to and enter, on a file system that is neither read-only nor mounted noexec, with at least
// `needed` bytes free, and not on the file system `full` (-1: any).
bool CouldTakeFiles(const std::string& folder, uint64_t needed, int64_t full) {
    struct stat st {};
    struct statvfs fs {};
    if (folder.empty() || folder.front() != '/' || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        ::access(folder.c_str(), W_OK | X_OK) != 0 || ::statvfs(folder.c_str(), &fs) != 0)
        return false;
    if ((fs.f_flag & (ST_NOEXEC | ST_RDONLY)) != 0) return false;
    if (full >= 0 && static_cast<int64_t>(st.st_dev) == full) return false;
    return needed == 0 || static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize >= needed;
}

} // namespace

Common::WString FolderRemedy(uint64_t needed, int64_t full) {
    const std::string uid = std::to_string(::geteuid());
    const char* home = std::getenv("HOME");
    char* currentText = ::getcwd(nullptr, 0);
    const std::string current = currentText != nullptr ? currentText : "";
    std::free(currentText);
    // Each place: the folder it lies in, the command that makes it and runs the launcher there,
    // and how it is named where none will do. Made with mode 0700, as the launcher takes a base
    // that others may not change.
    struct Place {
        std::string In;
        std::string Command;
        std::string Named;
    };
    const Place places[] = {
        {home != nullptr ? home : "", "mkdir -p -m 700 ~/tmp && TMPDIR=~/tmp kestrin_packed ...",
         std::string("its home folder") +
             (home != nullptr ? std::string(" (HOME=") + home + ")" : " (HOME is not set)")},
        {current, "mkdir -p -m 700 kestrin-tmp && TMPDIR=\"$PWD/kestrin-tmp\" kestrin_packed ...",
         current.empty() ? "the current folder" : "the current folder " + current},
        {"/var/tmp",
         "mkdir -p -m 700 /var/tmp/kestrin-" + uid + " && TMPDIR=/var/tmp/kestrin-" + uid +
             " kestrin_packed ...",
         "/var/tmp"},
    };
    std::string named;
    for (const Place& place : places) {
        if (CouldTakeFiles(place.In, needed, full))
            return needed == 0
                       ? Common::Format(Common::GetMessageText(Msg::LauncherRemedyFolder), place.Command)
                       : Common::Format(Common::GetMessageText(Msg::LauncherRemedyFolderWithSpace),
                                        place.Command, MegabytesUp(needed));
        named += (named.empty()                              ? ""
                  : &place == &places[std::size(places) - 1] ? " and "
                                                             : ", ") +
                 place.Named;
    }
    return Common::Format(Common::GetMessageText(Msg::LauncherRemedyNoFolder), "user " + uid, named);
}

namespace {

// The files need `needed` bytes in `folder` (as shown) on a file system that had `free` bytes free
// for them (the file system of the base `base`, open). One line with the remedy.
Error FullError(const std::string& folder, int base, uint64_t needed, uint64_t free) {
    struct stat st {};
    const int64_t device = ::fstat(base, &st) == 0 ? static_cast<int64_t>(st.st_dev) : -1;
    std::string shown = folder;
    while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    const std::string parent = shown.substr(0, std::max<size_t>(shown.rfind('/'), 1));
    return Error(FolderLocation(), kErrorFolderFull,
                 Common::Format(Common::GetMessageText(Msg::LauncherFolderFull), parent, MegabytesUp(needed),
                                MountPoint(parent), MegabytesDown(free), FolderRemedy(needed, device)));
}

} // namespace

FilesHolder::FilesHolder(const WString& basePath, EmptyFolder) {
    const auto location = FolderLocation();
    std::string base = BasePath(basePath);
    std::string missing;
    int err = 0;
    if (SplitByLoader(base) && !basePath.empty())
        throw PathError(location, "open", FileError::Open, base, EINVAL);
    // A $TMPDIR whose path the loader would split is passed over as one that is no folder.
    if (!SplitByLoader(base)) m_base = OpenCheckedBase(base, missing, err);
    // A $TMPDIR that is no folder (missing, or a file) is never made: /tmp is taken instead, as
    // the system's own temporary files do. A base given by the caller must be there.
    std::string passedOver; // a $TMPDIR missing or no folder, named where the files went instead
    int passedOverError = 0;
    if (!m_base.Valid() && basePath.empty() && base != kSystemTemporaryFolder) {
        if (!SplitByLoader(base)) {
            passedOver = base;
            passedOverError = err;
        }
        base = kSystemTemporaryFolder;
        m_base = OpenCheckedBase(base, missing, err);
        if (m_base.Valid() && !passedOver.empty())
            m_passedOver =
                Common::UnicodeToUtf8(Common::Format(Common::GetMessageText(Msg::LauncherTmpdirPassedOver),
                                                     passedOver, PassedOverWhy(passedOverError), base));
    }
    if (!m_base.Valid()) throw PathError(location, "open", FileError::Open, missing, err);
    // Programs may not run from a temporary folder mounted noexec (a common hardening rule): the
    // payload goes into a fresh folder under the current one, where the tool writes its logs.
    std::string refused;
    std::string mount;
    if (basePath.empty() && ProgramsMayNotRun(m_base.Get())) {
        refused = base;
        mount = MountPoint(base);
        // A current folder without a path (removed meanwhile) cannot take the files: "." would
        // be read from the root down as the root itself.
        char* current = ::getcwd(nullptr, 0);
        const int currentError = errno;
        const bool currentKnown = current != nullptr;
        const std::string currentPath = currentKnown ? current : ".";
        std::free(current);
        std::string why;
        m_base.Reset();
        if (!currentKnown) {
            why = std::strerror(currentError);
        } else if (SplitByLoader(currentPath)) {
            why = "its path holds a \":\" or \";\", which the loader reads as a separator of folders";
        } else {
            try {
                m_base = OpenCheckedBase(currentPath, missing, err);
                if (!m_base.Valid()) why = std::strerror(err);
            } catch (const Error&) {
                m_base.Reset();
                why = "other users may change it";
            }
        }
        if (m_base.Valid() && ProgramsMayNotRun(m_base.Get())) why = "it is mounted noexec as well";
        if (!why.empty()) throw NoExecError(refused, mount, currentPath, why, passedOver, passedOverError);
        base = currentPath;
        m_notice = "Programs may not run in " + refused + " (" + mount +
                   " is mounted noexec): the files go under the current folder instead.";
    }
    Common::GUID guid;
    if (!Common::Guid::Generate(guid))
        throw Error(location, kInternalError, Msg::TemporaryDirectoryInternalError);
    m_name = Common::Guid::ToString(guid);
    m_path = Joined(base, m_name) + "/";
    // Exclusive: a folder of that name that exists already is a failure, never reused.
    if (::mkdirat(m_base.Get(), m_name.c_str(), 0700) != 0) {
        if (!refused.empty())
            throw NoExecError(refused, mount, base, std::strerror(errno), passedOver, passedOverError);
        throw PathError(location, "mkdir", FileError::Create, Joined(base, m_name), errno);
    }
    m_folder.Reset(::openat(m_base.Get(), m_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    err = !m_folder.Valid() || ::fstat(m_folder.Get(), &st) != 0 ? errno : 0;
    // In a base folder with the set-group-id bit (a team's folder) the new folder inherits the
    // bit, and a narrow umask leaves it less than 0700: a folder of this user is given exactly
    // 0700.
    if (err == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700)
        err = ::fchmod(m_folder.Get(), 0700) != 0 || ::fstat(m_folder.Get(), &st) != 0 ? errno : 0;
    // A real folder of this user that nobody else can enter or change.
    if (err != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
        Remove();
        throw PathError(location, err != 0 ? "open" : "fstat",
                        err != 0 ? FileError::Open : FileError::AccessDenied, Joined(base, m_name),
                        err != 0 ? err : EACCES);
    }
}

FilesHolder::~FilesHolder() { Remove(); }

void FilesHolder::Remove() noexcept {
    if (!m_base.Valid()) return;
    if (m_folder.Valid()) RemoveContents(m_folder.Get());
    m_folder.Reset();
    ::unlinkat(m_base.Get(), m_name.c_str(), AT_REMOVEDIR);
    m_base.Reset();
}

WString FilesHolder::GetDirectoryPath() const { return NativeToWidePath(m_path); }

std::string FilesHolder::MakeFolder(const std::string& name) {
    if (::mkdirat(m_folder.Get(), name.c_str(), 0700) != 0)
        throw PathError(FolderLocation(), "mkdir", FileError::Create, m_path + name, errno);
    return m_path + name;
}

namespace {

// How many members are written at once: one for each processor the launcher may run on, at most 8.
size_t UnpackWorkers(size_t members) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int processors = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::max<size_t>(1, std::min<size_t>({members, static_cast<size_t>(std::max(processors, 1)), 8}));
}

} // namespace

void FilesHolder::Unpack(const std::vector<WString>& members, const Change& change, const Print& print,
                         const WString& loader) {
    if (!m_passedOver.empty()) print(m_passedOver);
    if (!m_notice.empty()) print(m_notice);
    print("Unpack files to " + m_path);
    // The members are written side by side, the largest first, as one change to the folder; the
    // first failure in the members' order is the one reported.
    std::vector<Error> failures(members.size());
    change([&] { ExtractAll(members, loader, failures); });
    // A full file system (or quota) is the cause, whichever member met it first.
    if (m_full.load()) throw FullError(m_path, m_base.Get(), m_needed, m_free);
    for (size_t i = 0; i < members.size(); ++i) {
        if (!failures[i].IsSuccess()) throw failures[i];
        print("Unpacked " + Common::UnicodeToUtf8(members[i]) + " to " + m_path +
              Common::UnicodeToUtf8(members[i]));
    }
    print("Files unpacked to " + m_path);
}

void FilesHolder::ExtractAll(const std::vector<WString>& members, const WString& loader,
                             std::vector<Error>& failures) {
    const auto location = TRACE_LOCATION_NAMED("EnterpriseInstaller::TemporaryResources::ExtractZipFile");
    struct Job {
        size_t Index = 0;
        uint64_t Size = 0;
        std::unique_ptr<si_file> Input;
    };
    std::vector<Job> jobs;
    for (size_t i = 0; i < members.size(); ++i) {
        Job job;
        job.Index = i;
        if (!IsValidEntryName(members[i])) {
            failures[i] = MakeFileError(location, FileError::Create);
            continue;
        }
        job.Input = Common::OpenModuleResource(members[i].c_str());
        if (!job.Input || job.Input->HasError()) {
            failures[i] = Error(location, kInternalError, Msg::TemporaryDirectoryInternalError);
            continue;
        }
        job.Size = job.Input->Size();
        jobs.push_back(std::move(job));
    }
    std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.Size > b.Size; });
    m_needed = 0;
    for (const Job& job : jobs) m_needed += job.Size;
    struct statvfs fs {};
    m_free = ::fstatvfs(m_folder.Get(), &fs) == 0 ? static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize : 0;
    // The members are taken largest first by a few threads, this one among them; every helper
    // has ended when this returns, on every way out.
    const auto extract = [&](size_t at) noexcept {
        Job& job = jobs[at];
        try {
            const WString& member = members[job.Index];
            ExtractMember(member, *job.Input, job.Index == 0 || member == loader);
        } catch (const Error& error) {
            failures[job.Index] = error;
        }
        job.Input.reset();
    };
    Platform::RunJobs(jobs.size(), UnpackWorkers(jobs.size()), extract);
}

void FilesHolder::ExtractMember(const WString& member, si_file& input, bool executable) {
    const auto location = TRACE_LOCATION_NAMED("EnterpriseInstaller::TemporaryResources::ExtractZipFile");
    const std::string name = ChildProcess::NativeText(member);
    const std::string target = m_path + name;
    // A new file of our own, never one that is there already and never through a link.
    const int fd =
        ::openat(m_folder.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw PathError(location, "open", FileError::Create, target, errno);
    Error failure;
    std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
    for (;;) {
        uint64_t read = 0;
        input.Read(buffer.get(), kCopyBufferSize, read);
        if (input.HasError()) {
            failure = input.TakeError();
            break;
        }
        if (read == 0) break;
        size_t done = 0;
        while (done < read) {
            const ssize_t count = ::write(fd, buffer.get() + done, read - done);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) {
                const int err = count < 0 ? errno : ENOSPC;
                if (err == ENOSPC || err == EDQUOT) m_full.store(true);
                failure = PathError(location, "write", FileError::Write, target, err);
                break;
            }
            done += static_cast<size_t>(count);
        }
        if (!failure.IsSuccess()) break;
    }
    if (failure.IsSuccess() && ::fchmod(fd, executable ? 0700 : 0600) != 0)
        failure = PathError(location, "fchmod", FileError::Write, target, errno);
    if (::close(fd) != 0 && failure.IsSuccess()) {
        const int err = errno;
        if (err == ENOSPC || err == EDQUOT) m_full.store(true);
        failure = PathError(location, "close", FileError::Write, target, err);
    }
    if (!failure.IsSuccess()) {
        // No partial copy is left for anyone to run.
        ::unlinkat(m_folder.Get(), name.c_str(), 0);
        throw failure;
    }
}

bool ProgramsMayNotRun(int folder, int startError) {
    if (startError == EACCES) return true;
    struct statvfs st {};
    return folder >= 0 && ::fstatvfs(folder, &st) == 0 && (st.f_flag & ST_NOEXEC) != 0;
}

bool SplitByLoader(const std::string& path) { return path.find_first_of(":;") != std::string::npos; }

// ---- The folder known to the interrupt thread -------------------------------------------------

namespace {

// The unpacking folder, for the interrupt thread. Its lock is held across each change to the
// folder (its making, a member's extraction, its removal), never across a write to the output.
// Never destroyed: the interrupt thread may use it while the process ends.
struct FolderRecord {
    Platform::StdMutex Mutex;
    FilesHolder* Holder GUARDED_BY(Mutex) = nullptr; // the folder while it exists
    // By the interrupt thread, which ends the process: nothing more is made.
    bool Removed GUARDED_BY(Mutex) = false;
};
FolderRecord& Folder() {
    static FolderRecord* record = new FolderRecord();
    return *record;
}

// Runs a change to the unpacking folder under the folder's lock; parks instead once the interrupt
// thread has removed the folder (it is ending the process).
void ChangeFolder(const std::function<void()>& change) {
    Platform::StdMutexLock lock(Folder().Mutex);
    if (Folder().Removed) {
        lock.Unlock();
        for (;;) ::pause();
    }
    change();
}

// The tool's temporary folder ($TMPDIR) inside the unpacked payload's: short, since the tool
// makes a socket in it whose whole path must fit in 107 bytes.
constexpr char kToolTemporaryFolder[] = "t";

} // namespace

RegisteredFolder::RegisteredFolder(const std::vector<WString>& members, const WString& loader,
                                   const FilesHolder::Print& print, const WString& basePath) {
    ChangeFolder([&]() REQUIRES(Folder().Mutex) {
        m_holder = std::make_unique<FilesHolder>(basePath, FilesHolder::EmptyFolder{});
        Folder().Holder = m_holder.get();
    });
    try {
        m_holder->Unpack(members, &ChangeFolder, print, loader);
        ChangeFolder([&] { m_toolTemporaryFolder = m_holder->MakeFolder(kToolTemporaryFolder); });
    } catch (...) {
        Unregister();
        throw;
    }
}

RegisteredFolder::~RegisteredFolder() { Unregister(); }

void RegisteredFolder::Unregister() {
    Platform::StdMutexLock lock(Folder().Mutex);
    m_holder.reset();
    Folder().Holder = nullptr;
}

void RemoveRegisteredFolder() {
    Platform::StdMutexLock lock(Folder().Mutex);
    Folder().Removed = true;
    if (Folder().Holder != nullptr) Folder().Holder->Remove();
}

} // namespace Launcher
