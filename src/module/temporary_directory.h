// Temporary directories: a new folder named by a random GUID inside a base folder (by default
// the user's temporary folder, $TMPDIR or /tmp), made exclusively with mode 0700 and removed with
// everything in it when the object ends (links inside are removed, never followed). Temporary
// resources extract members of the program's module archive into such a folder as files of
// mode 0600, for code that needs a real file path.
#pragma once

#include <memory>

#include "core/types.h"

class rio_dir;

namespace EnterpriseInstaller {

class TemporaryDirectory : public Common::NonCopyable {
public:
    // Makes the folder inside `basePath` (created with its parents when missing; empty: the
    // user's temporary folder). Throws Common::Error when it cannot be made; a folder made
    // before the failure is removed again.
    explicit TemporaryDirectory(const Common::WString& basePath = Common::WString());
    ~TemporaryDirectory() override;

    // The folder's path, ending with one separator.
    Common::WString GetPath() const;

protected:
    rio_dir& Directory() const { return *m_dir; }

private:
    std::unique_ptr<rio_dir> m_dir;
};

class TemporaryResources : public TemporaryDirectory {
public:
    TemporaryResources() = default;
    explicit TemporaryResources(const Common::WString& basePath) : TemporaryDirectory(basePath) {}

    // Copies the module-archive member `member` (in the user's language) into the folder as the
    // file `target`, replacing a file of that name. Throws Common::Error: 0x624E20 "An internal
    // error." when the archive has no such member or it cannot be opened, or the file error that
    // made the copy fail (the partial file is removed then). `target` is one entry name.
    void ExtractZipFile(const Common::WString& member, const Common::WString& target);

    // ExtractZipFile under the member's own name; answers the extracted file's full path.
    Common::WString Extract(const Common::WString& member);
};

} // namespace EnterpriseInstaller
