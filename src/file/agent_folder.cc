/*
 * Answers where the agent's folders are, as wide-character paths. A folder id leads either to the
 * program file's path, cut at its last separator, or to a directory object that is opened from the
 * current folder and asked for its path; the maker's folders are such a base joined with a name
 * from the message catalogue. Directory objects hold their errors, and the helpers here turn a
 * held error into a throw. The functions share no state, so they can be called in any order.
 */
#include "file/agent_folder.h"

#include <cerrno>
#include <climits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/catalogue.h"
#include "core/error.h"
#include "core/text_conversion.h"
#include "file/local_dir.h"
#include "messages/message_keys.h"
#include "platform/last_error.h"
#include "platform/module_path.h"

namespace FileUtils {
namespace {

using Common::Error;
using Common::WChar;
using Common::WString;

constexpr WChar kSeparator = u'/';

WString CatalogueText(Common::MessageKey key) {
    const WChar* text = Common::GetMessageText(key);
    return text ? WString(text) : WString();
}

// Takes the error a directory object holds and throws it.
[[noreturn]] void ThrowHeld(file_object& object) { throw object.TakeError(); }

// The opened object goes into its unique_ptr before the error check, so a throw frees it. An error
// held by the current folder is thrown first; a null result without one gives kFolderQueryFailed.
template <class Open>
std::unique_ptr<rio_dir> OpenFromCurrent(Open open) {
    std::unique_ptr<rio_dir> current = CreateCurrentDir();
    if (!current) throw Common::OutOfMemoryError();
    std::unique_ptr<rio_dir> dir(open(*current));
    if (current->HasError()) ThrowHeld(*current);
    if (!dir) throw Error(TRACE_LOCATION_NAMED("FileUtils::Detail::OpenDirectory"), kFolderQueryFailed);
    return dir;
}

// The text is copied while the directory object still lives, so the result may outlast it. A null
// path gives an empty text unless the object holds an error.
WString PathOf(rio_dir& dir) {
    const WChar* path = dir.GetPath();
    WString result = path ? WString(path) : WString();
    if (dir.HasError()) ThrowHeld(dir);
    return result;
}

} // namespace

WString CombinePath(const WString& directory, const WChar* name) {
    return CombinePath(directory, WString(name ? name : u""));
}

// "/x" and "a" give "/x/a", "/x/" and "a" give the same, and "" and "a" give "/a". An empty name,
// as from a missing catalogue text, leaves the path ending in the separator.
WString CombinePath(const WString& directory, WString&& name) {
    WString result = directory;
    if (result.empty() || result.back() != kSeparator) result.push_back(kSeparator);
    result += name;
    return result;
}

// "/opt/a/b" gives "/opt/a"; "/a" gives an empty text, because its separator stands at index 0.
WString GetParentPath(const WString& path) {
    const size_t last = path.rfind(kSeparator);
    return last == WString::npos ? path : path.substr(0, last);
}

WString GetModuleFilePath() { return Common::Utf8ToUnicode(Platform::GetExecutablePath()); }

WString GetModuleDirectory() { return GetParentPath(GetModuleFilePath()); }

WString GetProductLineDirectory() {
    return CombinePath(QueryDirectoryFullPathByID(kCommonMakerDirectory),
                       CatalogueText(Msg::AgentProductLineFolder));
}

WString GetOnlineBackupDirectory() { return CombinePath(GetProductLineDirectory(), u"OnlineBackup"); }

WString QueryDirectoryFullPathByID(uint32_t id) {
    switch (id) {
    case kModuleDirectory: return GetModuleDirectory();
    case kCurrentDirectory: return Detail::QueryDirectoryFullPath(u".");
    case kTemporaryDirectory: return Detail::QuerySpecialDirectoryFullPath(file_type::Temporary);
    case kCommonAppDataDirectory: return Detail::QuerySpecialDirectoryFullPath(file_type::CommonAppData);
    case kCommonMakerDirectory:
        // The base comes from this same function, one level deep: the id asked for here does not
        // lead back to a joined folder.
        return CombinePath(QueryDirectoryFullPathByID(kCommonAppDataDirectory),
                           CatalogueText(Msg::AgentMakerFolder));
    case kProgramDirectory: return GetParentPath(GetModuleFilePath());
    case kUserAppDataDirectory: return Detail::QuerySpecialDirectoryFullPath(file_type::UserAppData);
    case kUserMakerDirectory:
        return CombinePath(QueryDirectoryFullPathByID(kUserAppDataDirectory),
                           CatalogueText(Msg::AgentMakerFolder));
    default: throw Error(TRACE_LOCATION, kFolderQueryFailed);
    }
}

namespace Detail {

std::unique_ptr<rio_dir> OpenDirectory(const WString& path) {
    return OpenFromCurrent([&](rio_dir& current) { return current.OpenDir(path.c_str()); });
}

std::unique_ptr<rio_dir> OpenSpecialDirectory(uint32_t kind) {
    return OpenFromCurrent([&](rio_dir& current) { return current.OpenSpecialDir(kind); });
}

WString QueryDirectoryFullPath(const WString& path) {
    std::unique_ptr<rio_dir> dir = OpenDirectory(path);
    return PathOf(*dir);
}

WString QuerySpecialDirectoryFullPath(uint32_t kind) {
    std::unique_ptr<rio_dir> dir = OpenSpecialDirectory(kind);
    WString path = PathOf(*dir);
    if (kind == file_type::Temporary) {
        // This file system has no short names, so the long form is the path itself; what is left
        // of the conversion is its check that the folder exists.
        struct stat st;
        const std::string native = Common::UnicodeToUtf8(path);
        if (::stat(native.c_str(), &st) != 0) {
            // errno is converted before the Error is built, since the calls that build it could
            // change errno.
            const uint32_t systemError = Platform::ErrnoToWindows(errno, native.c_str());
            throw Error(TRACE_LOCATION, kFolderQueryFailed).AddWindowsError(systemError);
        }
    }
    return path;
}

} // namespace Detail
} // namespace FileUtils
