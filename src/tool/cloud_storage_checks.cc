/*
 * Opens the account's home directory on a storage server with a certificate, lists it and its
 * folder '1', and runs the speed test if that folder could be listed. CertificateBasedChecks
 * drives these steps and keeps the client for their whole length, because the client is also the
 * source of the lost-connection counts and of the records that explain a failure. The certificate
 * passes into a storage object owned by the client's side, which hands out clones and refuses
 * renewal. When a step throws, the Name functions try to put a clearer error at the head of the
 * chain, with the earlier error as its reason.
 */
#include "tool/cloud_storage_checks.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/catalogue.h"
#include "core/error.h"
#include "core/error_checks.h"
#include "core/printable_text.h"
#include "core/strings.h"
#include "core/text_conversion.h"
#include "core/thread/stop_request.h"
#include "core/trace.h"
#include "logging/log_api.h"
#include "logging/logging.h"
#include "messages/message_keys.h"
#include "net/host_port.h"
#include "net/http/http_errors.h"
#include "net/http/machine_store.h"
#include "net/proxy.h"
#include "storage/cert.h"
#include "storage/errors.h"
#include "tool/cloud_speed.h"
#include "tool/interrupt.h"
#include "tool/outcome.h"
#include "tool/tool_errors.h"

namespace Tool {

namespace {

constexpr uint32_t kNotSupported = 0x4000E;

// The connections the client lost so far (0 when its statistics cannot be had).
uint64_t LostConnections(Vaultix::Client& client) {
    // A failure is traced and reads as 0, which can be lower than an earlier count. Callers must
    // therefore compare two counts before they subtract them, or the unsigned difference wraps.
    vaultix_client_stats stats{};
    try {
        client.GetStats(stats);
    } catch (const Common::Error& error) {
        Common::TraceError(1, error);
        return 0;
    }
    return stats.lost_connections;
}

// A text of the storage client's record as it may be shown: the server's text (a certificate's
// names, a host of the service's list) without a control, read no further than its array.
template <size_t N>
std::string RecordText(const char (&text)[N]) {
    // The array comes by reference so that N is its real size. A char[4] filled with "abcd" has no
    // terminator, and strnlen still stops after 4 characters.
    return Common::PrintableText(std::string_view(text, strnlen(text, N)));
}

} // namespace

const char* RenewReasonText(int32_t reason) {
    switch (reason) {
    case 0: return "certificate expired";
    case 1: return "certificate revoked";
    case 2: return "server doesn't trust our certificate (unknown ca)";
    case 3: return "certificate quota exceeded";
    case 4: return "connection failed. Probably address is invalid";
    default: return "unknown";
    }
}

// Each call gives the caller a clone of its own, so the certificate kept here stays available for
// further calls and for Renew. Both arguments are ignored.
std::unique_ptr<Network::CertificateObject>
DummyCertificateStorageWithSavedReason::GetCertificate(bool, std::string&) {
    return Certificate->Clone();
}

// Never renews. It keeps `kind` in Reason, traces what the certificate tells about itself, logs
// the reason's text and throws. Reason is set first, so it is there after the throw; a kind of 1,
// for example, logs "certificate revoked".
std::unique_ptr<Network::CertificateObject> DummyCertificateStorageWithSavedReason::Renew(int32_t kind) {
    Reason = kind;
    _log_trace_logic* trace = log_get_trace_logic();
    if (trace != nullptr) {
        // A certificate that cannot tell one of them (one read from a file has no store path)
        // leaves that line out: the refusal below is the answer either way.
        const auto line = [&](Common::WString (Network::CertificateObject::*get)() const) {
            // Each getter has its own try, so one that throws costs its own line and the next ones
            // are still traced.
            try {
                const Common::WString text = ((*Certificate).*get)();
                trace->Trace(trace, nullptr, 2, 0, 0, text.c_str());
            } catch (const Common::Error& error) {
                Common::TraceError(1, error);
            }
        };
        line(&Network::CertificateObject::GetName);
        line(&Network::CertificateObject::GetSubject);
        line(&Network::CertificateObject::Path);
    }
    Logging::Print(LOG_LOCATION, 2, "%s", RenewReasonText(kind));
    throw Common::Error(TRACE_LOCATION, kNotSupported, Msg::FILE_NOT_SUPPORTED);
}

// The answer is a fixed endpoint, made anew for each call; no server is asked for it and the flag
// has no effect.
std::shared_ptr<Vaultix::EndpointConfig> DummyCertificateStorageWithSavedReason::GetFesAddress(bool) {
    auto endpoint = std::make_shared<Vaultix::EndpointConfig>();
    endpoint->host = "localhost";
    endpoint->port = 80;
    return endpoint;
}

DummyCertificateStorageWithSavedReason::~DummyCertificateStorageWithSavedReason() = default;

std::unique_ptr<Vaultix::Client::CertificateStorage>
MakeCertificateStorage(std::unique_ptr<Network::CertificateObject> certificate) {
    return std::make_unique<DummyCertificateStorageWithSavedReason>(std::move(certificate));
}

Vaultix::ClientSettings MakeClientSettings(const Network::ProxySettings& proxy) {
    Vaultix::ClientSettings settings;
    settings.attemptTime = 300000;
    settings.value1 = 5000;
    settings.value2 = 20000;
    settings.value3 = 330000;
    settings.value4 = 180000;
    settings.value5 = 8;
    settings.retryCount = 10;
    settings.retryPause = 10000;
    settings.value8 = 2;
    settings.value9 = 150000;
    settings.value10 = 10000;
    settings.size = 0x4000000;
    settings.proxy = Network::ProxySettings{};
    // An empty host means that no proxy is used. The settings then keep a default-made
    // ProxySettings, and whatever else `proxy` holds is not passed on.
    if (!proxy.Host.empty()) settings.proxy = proxy;
    settings.timeoutCap = 1800000;
    return settings;
}

std::shared_ptr<Vaultix::Client>
MakeCloudStorageClient(const std::string& host, uint16_t port,
                       std::unique_ptr<Network::CertificateObject> certificate,
                       const Network::ProxySettings& proxy, std::shared_ptr<Network::RunNames> names) {
    // The client's information has to be read before the certificate is moved into its storage on
    // the next step: after the move this pointer is null.
    const Vaultix::ClientInfo info = Vaultix::ExtractInfoFromCert(*certificate);
    std::unique_ptr<Vaultix::Client::CertificateStorage> storage =
        MakeCertificateStorage(std::move(certificate));
    return Vaultix::Client::Make(host, port, info, std::move(storage), MakeClientSettings(proxy),
                                 std::move(names));
}

std::unique_ptr<rio_dir> OpenCloudStorage(const std::string& host, uint16_t port,
                                          std::unique_ptr<Network::CertificateObject> certificate,
                                          const Network::ProxySettings& proxy) {
    // The caller gets the root directory alone. Code that also needs the client's statistics or
    // failure records has to make the client itself, as CertificateBasedChecks does.
    return std::unique_ptr<rio_dir>(
        MakeCloudStorageClient(host, port, std::move(certificate), proxy)->OpenHome());
}

// Answers true when the client recorded a peer whose certificate was not accepted, and `error`
// then starts with that finding. On false `error` is left as it was, so the caller can go on to
// other explanations.
bool NameRefusedCertificate(Common::Error& error, Vaultix::Client& client,
                            const Network::ProxySettings& proxy) {
    if (error.IsSuccess()) return false;
    vaultix_unverified_peer record{};
    try {
        // The question to the client may fail too. That second failure is only traced, so it does
        // not take the place of the error being explained.
        if (!client.GetUnverifiedPeer(record)) return false;
    } catch (const Common::Error& failed) {
        Common::TraceError(1, failed);
        return false;
    }
    Http::UnverifiedPeer peer;
    peer.HostPort = RecordText(record.host_port);
    peer.Result = RecordText(record.result);
    peer.VerifyResult = record.verify_result;
    peer.Subject = RecordText(record.subject);
    peer.Issuer = RecordText(record.issuer);
    // The proxy is named only if the record says the connection went through one and the settings
    // hold one to show.
    if (record.through_proxy != 0 && !proxy.Host.empty()) peer.Proxy = Network::ShownProxy(proxy);
    // The storage libraries trust the machine's store, as the TLS library finds it.
    Http::MachineStoreSearch search = Http::SearchMachineCertificateStore();
    // The places searched are passed on only when no certificate store was found in any of them.
    if (search.Found.empty()) peer.StoreLookedIn = std::move(search.Places);
    Common::Error named = Http::MakeUnverifiedPeerError(TRACE_LOCATION, peer);
    // The old error has to become the reason before the assignment below overwrites it; the other
    // way round the original cause would be lost.
    named.AddReason(error);
    error = named;
    return true;
}

// Does for a failure on the way to the server what NameRefusedCertificate does for a refused
// certificate: true means `error` was given a new head, false that it is unchanged. Each kind of
// record has its own error, and a kind not listed here names nothing.
bool NameWayFailure(Common::Error& error, Vaultix::Client& client, const Network::ProxySettings& proxy) {
    if (error.IsSuccess()) return false;
    vaultix_way_failure record{};
    try {
        if (!client.GetWayFailure(record)) return false;
    } catch (const Common::Error& failed) {
        Common::TraceError(1, failed);
        return false;
    }
    const std::string hostPort = RecordText(record.host_port);
    const std::string proxyName = proxy.Host.empty() ? std::string() : Network::ShownProxy(proxy);
    Common::Error named;
    switch (record.kind) {
    case VAULTIX_WAY_TLS_CUT:
        // The proxy is mentioned only when its recorded status opens a tunnel; otherwise the error
        // gets an empty proxy name and speaks of the host alone.
        named = Http::MakeTlsCutError(TRACE_LOCATION, hostPort,
                                      Network::ProxyStatusOpensTunnel(record.proxy_status) ? proxyName
                                                                                           : std::string());
        break;
    case VAULTIX_WAY_PROXY_REFUSED:
        // A proxy that asks for authentication (HTTP status 407) is not renamed here, and the
        // error keeps the head it came with. Without a configured proxy there is no name to put in
        // the message.
        if (proxyName.empty() || record.proxy_status == Network::kProxyStatusAuthenticationRequired)
            return false;
        named = Http::MakeProxyRefusedTunnelError(TRACE_LOCATION, proxyName, hostPort, record.proxy_status,
                                                  RecordText(record.status_line));
        break;
    case VAULTIX_WAY_PAGE:
        if (proxyName.empty()) return false;
        named = Http::MakeProxyPageError(TRACE_LOCATION, proxyName, hostPort, RecordText(record.status_line),
                                         RecordText(record.content_type));
        break;
    default: return false;
    }
    named.AddReason(error);
    error = named;
    return true;
}

// Puts kStorageStopped at the head of an error whose chain holds a storage time-out, with the
// client's message filled into the text. An empty message means that the chain holds no time-out,
// and `error` stays unchanged.
bool NameStorageStop(Common::Error& error) {
    // A bound that ended a call still moving is named already.
    if (!Common::Error::FindCode(error, kStorageTooSlow).IsSuccess()) return false;
    const Common::WString message = StorageTimeoutMessage(error);
    if (message.empty()) return false;
    Common::Error named = Common::MakeCauseError(
        TRACE_LOCATION, kStorageStopped,
        Common::FormatString(Common::WString(Common::GetMessageText(Msg::ToolStorageStopped)), {message}));
    named.AddReason(error);
    error = named;
    return true;
}

// Says nothing for a count of 0. The ending follows the count: 1 gives "1 time", 2 gives "2
// times".
void PrintLostConnections(uint64_t lost, const std::string& server) {
    if (lost == 0) return;
    Logging::Print(
        LOG_LOCATION, 3,
        "The connection to the cloud storage %s was lost %llu time%s during the speed test (closed or "
        "reset on the way) and made again: the speed figures were measured on a link that breaks.",
        server.c_str(), static_cast<unsigned long long>(lost), lost == 1 ? "" : "s");
}

void PrintLostInCleanup(uint64_t lost, const std::string& server) {
    if (lost == 0) return;
    // Logged one level below the line of PrintLostConnections, since these losses leave the
    // measured figures as they are.
    Logging::Print(
        LOG_LOCATION, 2,
        "The connection to the cloud storage %s was lost %llu time%s during the clean-up after the "
        "speed test (closed or reset on the way); the speed figures were measured before it.",
        server.c_str(), static_cast<unsigned long long>(lost), lost == 1 ? "" : "s");
}

void CheckCloudDir(rio_dir* root) {
    // A null root gets an error of its own here, before ListDir asks the directory for anything.
    if (root == nullptr)
        throw Common::Error(TRACE_LOCATION, kAccountDirNotOpened, Msg::ToolAccountDirNotOpened);
    ListDir(root);
}

// Logs the entries one by one and then a line with the totals. An entry that is neither directory
// nor file is passed over: it is not logged and counts in neither total. Two directories and three
// files end in "contains 2 directories and 3 files."
void ListDir(i_dir* dir) {
    FileUtils::ThrowIfFailed(TRACE_LOCATION, dir);
    std::unique_ptr<i_dir::iterator> iterator(dir->GetIterator());
    FileUtils::CheckIterator(TRACE_LOCATION, iterator.get(), dir);
    uint64_t directories = 0;
    uint64_t files = 0;
    for (; !iterator->HasError(); iterator->Next()) {
        const uint32_t type = iterator->FileType();
        // The name may be null; it is then shown as an empty text instead of being converted.
        const Common::WChar* name = iterator->FileName();
        // The names are the storage server's text.
        const std::string text = Common::PrintableText(
            name != nullptr ? Common::UnicodeToUtf8(name) : std::string(), Common::kWholePeerText);
        if (type == file_type::Directory) {
            Logging::Print(LOG_LOCATION, 1, "d: %s", text.c_str());
            ++directories;
        } else if (type == file_type::File) {
            Logging::Print(LOG_LOCATION, 1, "f: %s", text.c_str());
            ++files;
        }
    }
    const Common::WChar* path = dir->GetPath();
    const std::string summary =
        Common::FormatString("Cloud dir {0} contains {1} directories and {2} files.",
                             {path != nullptr ? Common::UnicodeToUtf8(path) : std::string(),
                              Common::ToString(directories), Common::ToString(files)});
    if (!summary.empty()) log_write_raw(nullptr, 1, summary.data(), static_cast<uint32_t>(summary.size()));
}

// Answers whether the speed test can run, which takes a folder '1' that can be opened and also
// listed. Both failures end in a warning and false, so the run goes on without the test instead of
// failing.
bool CheckPresenceOfDirOne(rio_dir* root) {
    // A skipped speed test says why, as a warning.
    std::unique_ptr<rio_dir> folder(root->OpenDir(u"1"));
    if (folder == nullptr) {
        // OpenDir reports a failure by a null pointer, so the reason has to be fetched from the
        // root it was called on.
        Logging::Print(LOG_LOCATION, 3,
                       "Speed test is skipped: the folder '1' of the cloud storage could not be opened: %s",
                       ErrorReasonText(root->TakeError()).c_str());
        return false;
    }
    try {
        ListDir(folder.get());
        return true;
    } catch (const Common::Error& error) {
        Common::TraceError(1, error);
        Logging::Print(LOG_LOCATION, 1, "Dir '1' is not found");
        Logging::Print(LOG_LOCATION, 3,
                       "Speed test is skipped: the folder '1' of the cloud storage could not be listed: %s",
                       ErrorReasonText(error).c_str());
        return false;
    }
}

// Takes over the certificate and throws whatever ends the checks, under a clearer name where the
// client can supply one. A folder '1' that cannot be used is no error: the speed test is left out
// and the function returns normally.
void CertificateBasedChecks(std::unique_ptr<Network::CertificateObject> certificate,
                            const ServerEntry& storage, const Network::ProxySettings& proxy,
                            std::shared_ptr<Network::RunNames> names) {
    Logging::Print(LOG_LOCATION, 2, "Attempt to use the certificate to connect to the cloud");
    // The host is a text of the service's list: every line that names the server shows it clean.
    const std::string server = ShownHostPort(storage.Host, storage.Port);
    Logging::Print(LOG_LOCATION, 2, "Server %s", server.c_str());
    Common::ThrowIfStopRequested(TRACE_LOCATION);
    // Declared outside the try block because the handler still asks the client for its records.
    // The root directory lives inside the block, so it is gone before the handler runs and before
    // the client is released here.
    const std::shared_ptr<Vaultix::Client> client =
        MakeCloudStorageClient(storage.Host, storage.Port, std::move(certificate), proxy, std::move(names));
    try {
        std::unique_ptr<rio_dir> root(client->OpenHome());
        Common::ThrowIfStopRequested(TRACE_LOCATION);
        CheckCloudDir(root.get());
        if (CheckPresenceOfDirOne(root.get())) {
            // Connections lost while the test measured break its figures; those lost after it (its
            // clean-up, after a bound ended a phase) do not, and are said apart.
            const uint64_t lostBefore = LostConnections(*client);
            // Starts at the count before the test; the callback below replaces it when the
            // measured phases are over.
            uint64_t lostMeasured = lostBefore;
            bool measured = false;
            // Said after the figures, and after a failure too (statistics that could not be had
            // say nothing).
            const auto sayLost = [&] {
                const uint64_t lostAfter = LostConnections(*client);
                // Splits the losses at the end of the measuring. With counts of 2 before, 5 at the
                // callback and 6 at the end, 3 belong to the test and 1 to the clean-up. If the
                // callback never ran, the whole difference goes to the test. std::max keeps a
                // callback count that could not be had, and so reads 0, from falling below the
                // start.
                const uint64_t measuredEnd = measured ? std::max(lostMeasured, lostBefore) : lostAfter;
                PrintLostConnections(measuredEnd > lostBefore ? measuredEnd - lostBefore : 0, server);
                PrintLostInCleanup(lostAfter > measuredEnd ? lostAfter - measuredEnd : 0, server);
            };
            try {
                TestCloudSpeed(root.get(), SystemSpeedTestClock(), stdout, server, [&] {
                    // This has to be read inside the callback: once TestCloudSpeed returns, the
                    // clean-up's losses are in the same counter and can no longer be told apart.
                    lostMeasured = LostConnections(*client);
                    measured = true;
                });
            } catch (...) {
                // The losses are reported while the error is under way, and the bare throw then
                // passes it on unchanged to the handler below, which names it.
                sayLost();
                throw;
            }
            sayLost();
        }
    } catch (const Common::Error& error) {
        // The naming works on a copy, so that the bare throw below can pass on the caught error
        // itself when no explanation was found.
        Common::Error named = error;
        const bool refused = NameRefusedCertificate(named, *client, proxy);
        // A refused certificate goes first: once it is named, the way's record is not asked for,
        // so at most one of the two heads is added.
        const bool inTheWay = !refused && NameWayFailure(named, *client, proxy);
        // NameStorageStop stands first in the condition so that it runs in every case; behind the
        // other two, && would skip it once one of them had named the error. A chain with both a
        // refusal and a time-out thus ends with kStorageStopped at its head, the refusal below it
        // and the original error below that.
        if (!NameStorageStop(named) && !refused && !inTheWay) throw;
        throw named;
    }
}

} // namespace Tool
