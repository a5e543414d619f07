/*
 * Makes a GUID-named folder inside a base folder, copies resource members into it as files, and
 * deletes the folder with its contents on destruction. The constructor runs the whole creation
 * chain, from base folder to new name to opened directory object, so a constructed object has a
 * folder to work on. Errors collect in the directory and file objects, and the code here takes
 * them out and throws them.
 */
#include "module/temporary_directory.h"

#include "core/error.h"
#include "core/error_codes.h"
#include "core/guid.h"
#include "core/text_conversion.h"
#include "file/file_errors.h"
#include "file/file_utils.h"
#include "file/local_dir.h"
#include "messages/message_keys.h"
#include "module/module_archive.h"

namespace EnterpriseInstaller {
namespace {

using Common::Error;
using Common::WString;

constexpr uint32_t kInternalError = Common::MakeErrorCode(Common::ErrorModule::kTemporaryDirectory, 0x4E20);
constexpr uint32_t kCopyBufferSize = 0x10000;

[[noreturn]] void ThrowInternalError(const Common::TraceLocation& location) {
    throw Error(location, kInternalError, Msg::TemporaryDirectoryInternalError);
}

// Throws the error held by `object`, or the internal error when it holds none.
[[noreturn]] void ThrowErrorOf(file_object& object, const Common::TraceLocation& location) {
    Error error = object.TakeError();
    if (error.IsSuccess()) ThrowInternalError(location);
    throw error;
}

// The base folder, created with its parents when missing.
std::unique_ptr<rio_dir> GetTempDirectory(const WString& basePath) {
    const auto location = TRACE_LOCATION_NAMED("(anonymous)::GetTempDirectory");
    std::unique_ptr<rio_dir> current = CreateCurrentDir();
    if (!current) ThrowInternalError(location);
    std::unique_ptr<rio_dir> base(basePath.empty() ? current->OpenSpecialDir(file_type::Temporary)
                                                   : current->OpenDir(basePath.c_str()));
    // A null base holds no error to ask for, so the current directory object, which made the
    // attempt, is asked instead.
    if (current->HasError() || !base) ThrowErrorOf(*current, location);
    if (base->HasError()) ThrowErrorOf(*base, location);
    Error created = CreateDirRecursive(base.get());
    if (!created.IsSuccess()) throw created;
    return base;
}

std::unique_ptr<rio_dir> CreateTemporaryDirectory(const WString& basePath) {
    const auto location = TRACE_LOCATION_NAMED("(anonymous)::CreateTemporaryDirectory");
    std::unique_ptr<rio_dir> base = GetTempDirectory(basePath);
    Common::GUID guid;
    if (!Common::Guid::Generate(guid)) ThrowInternalError(location);
    const WString name = Common::Utf8ToUnicode(Common::Guid::ToString(guid));
    // Exclusive: a folder of that name that exists already is a failure, never reused.
    base->CreateDir(name.c_str(), nullptr);
    if (base->HasError()) ThrowErrorOf(*base, location);
    std::unique_ptr<rio_dir> folder(base->OpenDir(name.c_str()));
    // The folder already exists on disk here, so it is removed before throwing. The error is taken
    // from base first, then from the folder object, and both before RemoveDir, which could record
    // an error of its own in base.
    if (!folder || folder->HasError()) {
        Error error = base->TakeError();
        if (error.IsSuccess() && folder) error = folder->TakeError();
        folder.reset();
        base->RemoveDir(name.c_str());
        if (error.IsSuccess()) ThrowInternalError(location);
        throw error;
    }
    return folder;
}

} // namespace

TemporaryDirectory::TemporaryDirectory(const WString& basePath) : m_dir(CreateTemporaryDirectory(basePath)) {}

TemporaryDirectory::~TemporaryDirectory() {
    // Whatever cannot be removed stays behind; nothing is reported.
    RemoveDirRecursive(m_dir.get(), false);
}

WString TemporaryDirectory::GetPath() const {
    const Common::WChar* path = m_dir->GetPath();
    WString result = path != nullptr ? WString(path) : WString();
    const Common::WChar separator = m_dir->GetPathSeparator();
    // A path "/tmp/x" becomes "/tmp/x/", so Extract can append a member name directly.
    if (result.empty() || result.back() != separator) result.push_back(separator);
    return result;
}

// The member is opened before the output is created, so a missing member leaves an existing file
// named target untouched.
void TemporaryResources::ExtractZipFile(const WString& member, const WString& target) {
    const auto location = TRACE_LOCATION_NAMED("EnterpriseInstaller::TemporaryResources::ExtractZipFile");
    // Files land in the folder itself, whatever the target's text.
    if (!IsValidEntryName(target)) throw MakeFileError(location, FileError::Create);
    std::unique_ptr<si_file> input = Common::OpenModuleResource(member.c_str());
    if (!input || input->HasError()) ThrowInternalError(location);
    std::unique_ptr<rio_file> output(Directory().CreateIO(target.c_str(), false, nullptr));
    if (!output || output->HasError()) {
        output.reset();
        ThrowErrorOf(Directory(), location);
    }
    Error copied = SimpleCopyFile(input.get(), output.get(), kCopyBufferSize);
    // Both file objects are released before the result is checked, so Remove works on a file no
    // longer held open here.
    output.reset();
    input.reset();
    if (!copied.IsSuccess()) {
        // No partial or corrupt copy is left for anyone to use.
        Directory().Remove(target.c_str());
        // Discards an error left by Remove, so that the copy error is the one thrown and the next
        // call on this directory does not find a stale one.
        Directory().TakeError();
        throw copied;
    }
}

WString TemporaryResources::Extract(const WString& member) {
    ExtractZipFile(member, member);
    return GetPath() + member;
}

} // namespace EnterpriseInstaller
