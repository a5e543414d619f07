/*
 * Turns a certificate choice into a loaded certificate object. The word "local" leads through the
 * registry, where the name of a subkey gives the agent's account and so the path of its
 * certificate file; other text is taken as the path itself. Both ways end in the same
 * open-and-load step. The failures found here are thrown as kNoCertificate errors, with the
 * underlying cause attached as a reason where there is one.
 */
#include "tool/local_certificate.h"

#include "core/catalogue.h"
#include "core/error.h"
#include "core/strings.h"
#include "core/text_conversion.h"
#include "core/trace.h"
#include "file/agent_folder.h"
#include "file/local_dir.h"
#include "file/path_codec.h"
#include "logging/logging.h"
#include "messages/message_keys.h"
#include "registry/reg_key.h"
#include "storage/cert.h"
#include "tool/tool_errors.h"

namespace Tool {

namespace {

const char kAgentKey[] = "SOFTWARE\\Quorvel\\Salvindo\\Settings\\OnlineBackup\\Default";
const char kAgentCacheKey[] = "SOFTWARE\\Quorvel\\Salvindo\\Settings\\OnlineBackup\\FesAddressCache\\Default";

} // namespace

namespace {

// 0x640012 "Failed to get the certificate", whose reason is 0x64000D with `text`, whose reason is
// `cause`.
[[noreturn]] void ThrowNoAgentCertificate(const Common::WString& text, const Common::Error& cause) {
    // Built from the cause outward, so each error already holds its reason when it becomes the
    // reason of the next.
    Common::Error subkey(TRACE_LOCATION_NAMED("GetCertificateFromRegistry"), kRegistrySubkeyFailed, text);
    subkey.AddReason(cause);
    Common::Error failure(TRACE_LOCATION_NAMED("GetCertificateFromRegistry"), kNoCertificate,
                          Msg::ToolNoCertificate);
    failure.AddReason(subkey);
    throw failure;
}

} // namespace

// Only the first subkey counts, and its name, not a value in it, is the account. An account u1
// with separator / gives the backup directory followed by /Default/u1.crt. Whether that file
// exists is left to the opening step.
Common::WString GetCertificateFromRegistry() {
    const Common::WString first = Common::Utf8ToUnicode(kAgentKey);
    const Common::WString second = Common::Utf8ToUnicode(kAgentCacheKey);
    const Common::WString subkeyText(Common::GetMessageText(Msg::ToolRegistrySubkeyFailed));
    std::unique_ptr<Common::RegKey::KeyIterator> iterator;
    // The second key is tried only when opening the first reports an error. A first key that opens
    // but has no subkeys does not lead to the second; it ends in the empty-account error below.
    Common::Error error = Common::OpenRegSubkeyIterator(Windows::HKEY_LOCAL_MACHINE, first, iterator, true);
    if (!error.IsSuccess()) {
        // Traced here because the next assignment overwrites it: if both keys fail, the exception
        // carries only the second key's error.
        Common::TraceError(3, error);
        error = Common::OpenRegSubkeyIterator(Windows::HKEY_LOCAL_MACHINE, second, iterator, true);
    }
    if (!error.IsSuccess())
        ThrowNoAgentCertificate(
            Common::FormatString(subkeyText,
                                 {Common::FormatString(Common::WString(u"{0} and {1}"), {first, second})}),
            error);
    // A key without any subkey (or whose first subkey does not open) names no account either.
    std::unique_ptr<Common::RegKey> key =
        iterator != nullptr && iterator->IsValid() ? iterator->GetKey() : nullptr;
    Common::WString email;
    // Without a key, email stays empty, so the check below throws whatever the default error
    // reports.
    const Common::Error nameError = key != nullptr ? key->GetName(email) : Common::Error();
    if (!nameError.IsSuccess() || email.empty())
        ThrowNoAgentCertificate(
            subkeyText, nameError.IsSuccess()
                            ? Common::Error(TRACE_LOCATION, kRegistrySubkeyFailed, Msg::ToolAgentKeyEmpty)
                            : nameError);
    Logging::Print(LOG_LOCATION, 2, "Found user email (%s) in registry",
                   Common::UnicodeToUtf8(email).c_str());
    const std::unique_ptr<rio_dir> current = CreateCurrentDir();
    const Common::WChar separator = current != nullptr ? current->GetPathSeparator() : u'/';
    return FileUtils::GetOnlineBackupDirectory() + separator + u"Default" + separator + email + u".crt";
}

std::unique_ptr<Network::CertificateObject> GetCertificateObjectFromPath(const Common::WString& path) {
    std::unique_ptr<rio_dir> current = CreateCurrentDir();
    if (current == nullptr) throw Common::Error(TRACE_LOCATION, kNoCertificate, Msg::ToolNoCertificate);
    std::unique_ptr<i_file> file(current->OpenI(path.c_str(), false));
    if (current->HasError() || file == nullptr) {
        Common::Error failure(TRACE_LOCATION, kNoCertificate, Msg::ToolNoCertificate);
        failure.AddReason(current->TakeError());
        throw failure;
    }
    // A borrowed view of the object that file owns, so file must outlive the load. An opened
    // object of another kind gives null and is refused.
    auto* sized = dynamic_cast<si_file*>(file.get());
    if (sized == nullptr) throw Common::Error(TRACE_LOCATION, kNoCertificate, Msg::ToolNoCertificate);
    return Vaultix::LoadCertificate(*sized, path);
}

// The comparison is exact: "Local" is taken as a file path.
std::unique_ptr<Network::CertificateObject> GetCertificateObjectLocal(const Common::WString& mode) {
    if (mode == u"local") return GetCertificateObjectFromPath(GetCertificateFromRegistry());
    Logging::Print(LOG_LOCATION, 2, "Using certificate %s", WideToNativeText(mode).c_str());
    return GetCertificateObjectFromPath(mode);
}

} // namespace Tool
