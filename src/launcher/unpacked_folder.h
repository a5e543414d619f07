// The private folder the launcher unpacks its payload into, and its checks. The base folder
// ($TMPDIR when it is a folder, else /tmp; the current folder when programs may not run there) is
// opened once, component by component from the root down, each
// one checked on the descriptor it was opened as: no other user may rename or replace anything on the way.
// The folder is made in the base and checked, the members are written into it and it is removed through the
// descriptors so obtained, never through a path looked up again; the program is started through the folder's
// descriptor too (the carried loader then opens the tool and its libraries by their paths in the folder).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/types.h"
#include "file/file_object.h"
#include "platform/scoped_fd.h"

namespace Launcher {

// No folder where programs may run (module 0x64, the launcher's).
inline constexpr uint32_t kErrorNoExecFolder = 0x640011;
// No room for the payload's files in the folder they are unpacked into.
inline constexpr uint32_t kErrorFolderFull = 0x640018;

// What the user can do where the files found no folder: run again with TMPDIR set to a folder that
// this user may write to and where programs may run, one that has at least `needed` bytes free (0:
// any) on another file system than `full`'s (-1: any), named as a command that makes it and runs
// the launcher there (its home folder's "tmp", a folder of its own under the current folder or
// under /var/tmp, the first that will do); or, where none will, the plain statement that this
// machine gives the user no such folder, with the places looked at.
Common::WString FolderRemedy(uint64_t needed = 0, int64_t full = -1);

// Whether programs may not run in a folder, by either of the two signs of it: its file system is
// mounted noexec (`folder`, an open descriptor of it; -1 when not at hand), or the system refused a
// program's start from it with the error number `startError` (EACCES: a security module's rule, or
// a mount the kernel does not report as noexec; 0 when no start was tried).
bool ProgramsMayNotRun(int folder, int startError = 0);

// Whether `path` holds a character that the loader, which is handed the unpacked folder as the
// tool's library folder, reads as the end of one folder and the start of another (":" or ";"):
// the tool would take its libraries from the folders so named, and from the system's, instead of
// its own. Such a base is passed over ($TMPDIR, as one that is no folder) or refused.
bool SplitByLoader(const std::string& path);

// The launcher's payload unpacked into a new temporary folder (mode 0700, checked to be a folder
// of this user that nobody else may enter). The base folder is refused when another user could
// move the folder away and put another in its place: a folder or link on its way (as written or
// through its links) that belongs to a user other than this one and the administrator, or a folder
// others may write to without the sticky bit. Nothing of the base is made: a $TMPDIR that is
// missing or no folder gives way to /tmp, and a base given that is missing is an error. Where
// programs may not run in that base (its file system is mounted noexec), the current folder is
// the base instead, checked alike, and Notice() says so; where they may not run there either, or
// it cannot take the folder, a one-line error (0x640011) names the noexec mount (and a $TMPDIR that
// was passed over, as missing or no folder) and the remedy (FolderRemedy). A $TMPDIR passed over is
// named on a progress line of its own. Where the base's file system is full (or the user's quota
// is), a one-line error (0x640018) names the folder, the space the files need and what it has
// free, and the remedy. A base given by the caller is taken as it is.
// The folder is given mode 0700 (a set-group-id bit it inherits from its base cleared).
// Members are created exclusively, never through a link: the tool with mode 0700, the rest 0600.
// Progress lines go where Unpack is told. Throws Common::Error; a failure removes the folder again.
// The destructor removes the folder.
class FilesHolder : public Common::NonCopyable {
public:
    // Runs one change to the folder (the extraction of the members) that it is given, for instance under a
    // lock; never a progress line.
    using Change = std::function<void(const std::function<void()>&)>;
    // Writes one progress line.
    using Print = std::function<void(const std::string&)>;
    struct EmptyFolder {};

    // The folder alone, made and checked; nothing is printed.
    FilesHolder(const Common::WString& basePath, EmptyFolder);
    ~FilesHolder() override;

    // Unpacks `members` (the first is the program) into the folder with their progress lines
    // written by `print` (the notice first, when there is one), the members written side by side
    // within one call of `change`.
    // `loader`, when one of the members, is written executable as the program is.
    void Unpack(const std::vector<Common::WString>& members, const Change& change, const Print& print,
                const Common::WString& loader = Common::WString());
    // Makes the folder `name` (mode 0700) inside; answers its path.
    std::string MakeFolder(const std::string& name);
    // Removes the folder with everything in it through its descriptor, never following a link;
    // what cannot be removed stays. Later calls do nothing.
    void Remove() noexcept;

    // Why the folder is not under the temporary folder, as one line; empty when it is.
    const std::string& Notice() const { return m_notice; }
    // The folder's path as shown (the base as given), ending with a separator.
    Common::WString GetDirectoryPath() const;
    // The folder itself, open.
    int Descriptor() const { return m_folder.Get(); }

private:
    void ExtractAll(const std::vector<Common::WString>& members, const Common::WString& loader,
                    std::vector<Common::Error>& failures);
    void ExtractMember(const Common::WString& member, si_file& input, bool executable);

    Platform::ScopedFd m_base;       // the checked base folder
    std::string m_name;              // the folder's name in it
    Platform::ScopedFd m_folder;     // the folder
    std::string m_path;              // its path as shown, with the separator
    std::string m_notice;            // why it lies under the current folder, when it does
    std::string m_passedOver;        // the line on a $TMPDIR passed over, when one was
    uint64_t m_needed = 0;           // the bytes the members take
    uint64_t m_free = 0;             // the bytes free in the base before the members were written
    std::atomic<bool> m_full{false}; // a member's write found the file system (or quota) full
};

// The unpacked payload with the tool's temporary folder in it, known to the interrupt thread while
// it exists: each change to it is made under the folder's lock (ChangeFolder), the progress lines
// are written without it.
class RegisteredFolder : public Common::NonCopyable {
public:
    // Unpacked under `basePath` when one is given, else as FilesHolder chooses.
    RegisteredFolder(const std::vector<Common::WString>& members, const Common::WString& loader,
                     const FilesHolder::Print& print, const Common::WString& basePath = Common::WString());
    ~RegisteredFolder() override;
    const FilesHolder& Holder() const { return *m_holder; }
    const std::string& ToolTemporaryFolder() const { return m_toolTemporaryFolder; }

private:
    void Unregister();

    std::unique_ptr<FilesHolder> m_holder;
    std::string m_toolTemporaryFolder;
};

// The interrupt thread's removal of the registered folder, the tool's temporary files with it,
// when one exists; the main thread makes nothing in it afterwards (it parks at its next change).
void RemoveRegisteredFolder();

} // namespace Launcher
