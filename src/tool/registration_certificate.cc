#include "tool/cloud_support.h"

#include <cstdio>

#include "cloud/account_request_factory.h"
#include "cloud/account_server.h"
#include "cloud/http_rpc_executor.h"
#include "cloud/reg_server_api.h"
#include "core/catalogue.h"
#include "core/environment.h"
#include "core/error_checks.h"
#include "core/strings.h"
#include "core/text_conversion.h"
#include "core/trace.h"
#include "file/agent_folder.h"
#include "file/file_utils.h"
#include "file/local_dir.h"
#include "file/local_file.h"
#include "file/memory_file.h"
#include "formats/uri.h"
#include "logging/logging.h"
#include "messages/message_keys.h"
#include "platform/file_io.h"
#include "registry/reg_key.h"
#include "storage/cert.h"
#include "tool/credential_prompt.h"
#include "tool/speed_test.h"
#include "tool/tool_errors.h"

namespace Tool {

namespace {

std::optional<Network::ProxySettings> OptionalProxy(const Network::ProxySettings& proxy) {
    if (proxy.Host.empty()) return std::nullopt;
    return proxy;
}

const char kAgentKey[] = "SOFTWARE\\Quorvel\\Salvindo\\Settings\\OnlineBackup\\Default";
const char kAgentCacheKey[] = "SOFTWARE\\Quorvel\\Salvindo\\Settings\\OnlineBackup\\FesAddressCache\\Default";
constexpr uint32_t kNotSupported = 0x4000E;

} // namespace

// ---- Regional server and server list ----------------------------------------------------------

Http::ServerAddress MakeRestEndpoint(const std::string& host) {
    return Nimbra::MakeServerAddress(Nimbra::NormalizeUrl(host));
}

std::shared_ptr<Nimbra::NimbraApi> MakeNimbraApi(const Http::ServerAddress& endpoint,
                                                 const std::string& caBundle,
                                                 const Network::ProxySettings& proxy) {
    return std::make_shared<Nimbra::NimbraApi>(endpoint, caBundle, OptionalProxy(proxy));
}

std::shared_ptr<Nimbra::NimbraApi> MakeNimbraApiWithCredentials(const Http::ServerAddress& endpoint,
                                                                const Http::Credentials& credentials,
                                                                const std::string& caBundle,
                                                                const Network::ProxySettings& proxy) {
    return std::make_shared<Nimbra::NimbraApi>(endpoint, credentials, caBundle, OptionalProxy(proxy));
}

std::shared_ptr<Nimbra::NimbraApi> MakeNimbraApiWithToken(const Http::ServerAddress& endpoint,
                                                          const Http::Token& token,
                                                          const std::string& caBundle,
                                                          const Network::ProxySettings& proxy) {
    return std::make_shared<Nimbra::NimbraApi>(endpoint, token, caBundle, OptionalProxy(proxy));
}

std::string GetDataCenter(const Http::ServerAddress& restEndpoint, const std::string& login,
                          const std::string& caBundle, const Network::ProxySettings& proxy) {
    return MakeNimbraApi(restEndpoint, caBundle, proxy)->GetRegionalServer(login);
}

ServerList GetStorageServers(std::shared_ptr<Nimbra::NimbraApi> api) {
    try {
        ServerList servers;
        for (const Nimbra::HostInfo& host : api->GetHosts())
            servers.push_back({host.Host, host.Name, static_cast<int64_t>(host.Port)});
        return servers;
    } catch (const Common::Error& error) {
        const Common::WString text =
            Common::FormatString(Common::WString(Common::GetMessageText(Msg::ToolHostListFailed)),
                                 {Common::Utf8ToUnicode("Failed to get servers from Nimbra API")});
        Common::Error failure(TRACE_LOCATION, kHostListFailed, text);
        failure.AddReason(error);
        throw failure;
    }
}

std::string RestHostName(const std::string& restHost) {
    try {
        const Common::Uri uri(Common::Utf8ToUnicode(Nimbra::NormalizeUrl(restHost)));
        const std::string host = Common::UnicodeToUtf8(uri.GetHost());
        if (!host.empty()) return host;
    } catch (const Common::Error&) {
        // Not a URL: the text is the name.
    }
    return restHost;
}

// ---- HTTPS check -------------------------------------------------------------------------------

std::unique_ptr<Http::TransportFactory> MakeHttpsTransportFactory(const Network::ProxySettings& proxy,
                                                                  bool httpsByDefault) {
    std::shared_ptr<Http::Curl::GlobalOptions> options = Nimbra::MakeSystemStoreCurlOptions();
    if (!proxy.Host.empty()) options->SetProxy(proxy);
    if (httpsByDefault) options->SetDefaultProtocol("https");
    return std::make_unique<Http::Curl::TransportFactory>(options);
}

bool DoGet(std::unique_ptr<Http::Transport> transport) {
    try {
        const Http::TransportResult result = transport->Get(Http::TransportRequest{});
        Nimbra::CheckResponse(result, TRACE_LOCATION);
        return true;
    } catch (const Common::Error& error) {
        Common::TraceError(1, error);
        return false;
    }
}

bool CheckHttpsGet(const Http::ServerAddress& server, const Http::Credentials& credentials,
                   const Network::ProxySettings& proxy) {
    std::unique_ptr<Http::Transport> transport;
    try {
        transport =
            MakeHttpsTransportFactory(proxy, false)->CreateTransportWithCredentials(server, credentials);
    } catch (const Common::Error& error) {
        Common::TraceError(1, error);
        return false;
    }
    return DoGet(std::move(transport));
}

void CheckConnectionToServersusingSystemStore(const ServerList& servers, const Http::Credentials& credentials,
                                              const Network::ProxySettings& proxy) {
    for (const ServerEntry& server : servers) {
        if (server.Name == "storage" || server.Name == "backup_server") continue;
        Http::ServerAddress address = MakeRestEndpoint(server.Host);
        address.Port = static_cast<int32_t>(server.Port);
        const bool ok = CheckHttpsGet(address, credentials, proxy);
        Logging::Print(LOG_LOCATION, 2, "Check connection to %s:%d  using system certificate store...%s",
                       server.Host.c_str(), static_cast<int>(server.Port), ok ? "OK" : "failed");
    }
}

// ---- Certificate from the registration server --------------------------------------------------

Http::ServerAddress MakeServerUrl(const Common::WString& url) {
    const Common::Uri uri(url);
    return Http::ServerAddress(Common::UnicodeToUtf8(Common::FormatString(Common::WString(u"{0}://{1}"),
                                                                          {uri.GetScheme(), uri.GetHost()})),
                               uri.GetPort());
}

KestrinRpcExecutorFactory::~KestrinRpcExecutorFactory() { WipeSecret(Credentials.Password); }

std::shared_ptr<Vaultix::RpcExecutor> KestrinRpcExecutorFactory::CreateExecutor() {
    std::unique_ptr<Http::Transport> transport =
        MakeHttpsTransportFactory(Proxy, true)
            ->CreateTransportWithCredentials(Http::ServerAddress(Host, static_cast<int32_t>(Port)),
                                             Credentials);
    return std::make_shared<Backup::Online::HttpRpcExecutor>(std::move(transport));
}

namespace {

void GetUserTokenFromRpc(Backup::Online::RedirectInfo& redirect, const Common::WString& url,
                         const Http::Credentials& credentials, const Http::Token& token,
                         const Network::ProxySettings& proxy) {
    const bool tokenPath = !token.Value.empty();
    std::unique_ptr<Http::Transport> transport;
    {
        std::unique_ptr<Http::TransportFactory> factory = MakeHttpsTransportFactory(proxy, true);
        const Http::ServerAddress address = MakeServerUrl(url);
        if (!tokenPath) {
            transport = factory->CreateTransportWithCredentials(address, credentials);
            Logging::Print(LOG_LOCATION, 2, "Connection to RPC server '%s' with '%s'",
                           Common::UnicodeToUtf8(url).c_str(),
                           Common::UnicodeToUtf8(credentials.User).c_str());
        } else {
            transport = factory->CreateTransportWithToken(address, token);
            Logging::Print(LOG_LOCATION, 2, "Connection to RPC server '%s' with token",
                           Common::UnicodeToUtf8(url).c_str());
        }
    }
    const std::string path = Common::UnicodeToUtf8(Common::Uri(url).GetPath());
    std::unique_ptr<Backup::Online::RequestFactory> requests =
        Backup::Online::MakeRequestFactory(std::move(transport), path);
    redirect = Backup::Online::RedirectInfo{};
    Backup::Online::AccountServerImpl account(Common::WString(), std::move(requests));
    Common::Error error;
    if (!tokenPath) {
        Logging::Print(LOG_LOCATION, 2, "GetRedirect for %s ...",
                       Common::UnicodeToUtf8(credentials.User).c_str());
        error = account.GetRedirect(credentials, Common::WString(), redirect);
    } else {
        error = account.GetRedirectByJwt(Common::Utf8ToUnicode(token.Value), 0, redirect);
    }
    if (!error.IsSuccess()) throw error;
}

std::unique_ptr<Network::CertificateObject>
GetCertificateFromRegServer(const Backup::Online::RedirectInfo& redirect, const Network::ProxySettings& proxy,
                            const Http::Credentials& credentials) {
    const std::string host = Common::UnicodeToUtf8(redirect.Host);
    Logging::Print(LOG_LOCATION, 2, "Connecting to registration server: %s",
                   (host + ":" + Common::ToString(redirect.Port)).c_str());
    auto factory = std::make_shared<KestrinRpcExecutorFactory>(host, redirect.Port, proxy, credentials);
    std::unique_ptr<Vaultix::RegistrationServer> api =
        Vaultix::RegistrationServer::Make(redirect.Host, redirect.Port, factory);
    std::unique_ptr<Common::MemoryFile> first = Common::MemoryFile::Create();
    std::unique_ptr<Common::MemoryFile> second = Common::MemoryFile::Create();
    if (first == nullptr || second == nullptr) throw Common::OutOfMemoryError();
    Logging::Print(LOG_LOCATION, 2, "Getting certificates ...");
    api->CreateCertificates(Common::UnicodeToUtf8(redirect.Cipher), {first.get(), second.get()});

    const Common::WString exportFolder = Common::GetEnvironmentVariable(u"CVT_CERT_EXPORT_DIR");
    if (!exportFolder.empty()) {
        std::printf("!!!! Enviroment variable %s is set. !!!!\n", "CVT_CERT_EXPORT_DIR");
        std::printf("!!!! Certificate files will be saved to %s. !!!!\n",
                    Common::UnicodeToUtf8(exportFolder).c_str());
        std::fflush(stdout);
        first->Rewind();
        second->Rewind();
        ExportCertificates(exportFolder, *first, *second);
    }
    first->Rewind();
    return Vaultix::LoadCertificate(*first);
}

} // namespace

void ExportCertificates(const Common::WString& folder, rio_file& first, rio_file& second) {
    std::unique_ptr<rio_dir> current = CreateCurrentDir();
    if (current == nullptr) return;
    std::unique_ptr<rio_dir> target(current->OpenDir(folder.c_str()));
    // A folder that does not open is skipped, like every other failure of the export.
    if (target == nullptr || target->HasError() || target->GetPath() == nullptr) return;
    const std::string base = Common::UnicodeToUtf8(target->GetPath());
    rio_file* sources[] = {&first, &second};
    const char* names[] = {"cert1.crt", "cert2.crt"};
    for (int i = 0; i < 2; ++i) {
        const Common::WString name = Common::Utf8ToUnicode(names[i]);
        // The entry of that name goes (a link is removed, never followed); the file is made
        // anew, for the owner only, failing when anything took its place meanwhile.
        target->Remove(name.c_str());
        target->TakeError();
        std::string path = base;
        if (path.empty() || path.back() != '/') path += '/';
        path += names[i];
        const int fd = Platform::OpenFile(path, Platform::kAccessWrite, Platform::kCreateNew, 0600, true);
        if (fd < 0) continue;
        win32_file output(fd);
        SimpleCopyFile(sources[i], &output, 65536);
    }
}

std::unique_ptr<Network::CertificateObject> GetCertificateObject(const std::string& restHost,
                                                                 const Http::Credentials& credentials,
                                                                 const Http::Token& token,
                                                                 const Network::ProxySettings& proxy) {
    Logging::Print(LOG_LOCATION, 2, "Get a new certificate from the server");
    const Common::WString url = Common::Utf8ToUnicode(Nimbra::NormalizeUrl(restHost)) + u"/api/1/rpc";
    Backup::Online::RedirectInfo redirect;
    GetUserTokenFromRpc(redirect, url, credentials, token, proxy);
    // The registration server gets no credentials on the token path.
    return GetCertificateFromRegServer(redirect, proxy,
                                       token.Value.empty() ? credentials : Http::Credentials{});
}

// ---- Local certificate and certificate storage -------------------------------------------------

namespace {

// 0x640012 "Failed to get the certificate", whose reason is 0x64000D with `text`, whose reason is
// `cause`.
[[noreturn]] void ThrowNoAgentCertificate(const Common::WString& text, const Common::Error& cause) {
    Common::Error subkey(TRACE_LOCATION_NAMED("GetCertificateFromRegistry"), kRegistrySubkeyFailed, text);
    subkey.AddReason(cause);
    Common::Error failure(TRACE_LOCATION_NAMED("GetCertificateFromRegistry"), kNoCertificate,
                          Msg::ToolNoCertificate);
    failure.AddReason(subkey);
    throw failure;
}

} // namespace

Common::WString GetCertificateFromRegistry() {
    const Common::WString first = Common::Utf8ToUnicode(kAgentKey);
    const Common::WString second = Common::Utf8ToUnicode(kAgentCacheKey);
    const Common::WString subkeyText(Common::GetMessageText(Msg::ToolRegistrySubkeyFailed));
    std::unique_ptr<Common::RegKey::KeyIterator> iterator;
    Common::Error error = Common::OpenRegSubkeyIterator(Windows::HKEY_LOCAL_MACHINE, first, iterator, true);
    if (!error.IsSuccess()) {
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
    auto* sized = dynamic_cast<si_file*>(file.get());
    if (sized == nullptr) throw Common::Error(TRACE_LOCATION, kNoCertificate, Msg::ToolNoCertificate);
    return Vaultix::LoadCertificate(*sized);
}

std::unique_ptr<Network::CertificateObject> GetCertificateObjectLocal(const Common::WString& mode) {
    if (mode == u"local") return GetCertificateObjectFromPath(GetCertificateFromRegistry());
    Logging::Print(LOG_LOCATION, 2, "Using certificate %s", Common::UnicodeToUtf8(mode).c_str());
    return GetCertificateObjectFromPath(mode);
}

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

std::unique_ptr<Network::CertificateObject>
DummyCertificateStorageWithSavedReason::GetCertificate(bool, std::string&) {
    return Certificate->Clone();
}

std::unique_ptr<Network::CertificateObject> DummyCertificateStorageWithSavedReason::Renew(int32_t kind) {
    Reason = kind;
    _log_trace_logic* trace = log_get_trace_logic();
    if (trace != nullptr) {
        // A certificate that cannot tell one of them (one read from a file has no store path)
        // leaves that line out: the refusal below is the answer either way.
        const auto line = [&](Common::WString (Network::CertificateObject::*get)() const) {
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

// ---- Cloud storage checks ----------------------------------------------------------------------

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
    if (!proxy.Host.empty()) settings.proxy = proxy;
    settings.timeoutCap = 1800000;
    return settings;
}

std::unique_ptr<rio_dir> OpenCloudStorage(const std::string& host, uint16_t port,
                                          std::unique_ptr<Network::CertificateObject> certificate,
                                          const Network::ProxySettings& proxy) {
    const Vaultix::ClientInfo info = Vaultix::ExtractInfoFromCert(*certificate);
    std::unique_ptr<Vaultix::Client::CertificateStorage> storage =
        MakeCertificateStorage(std::move(certificate));
    std::shared_ptr<Vaultix::Client> client =
        Vaultix::Client::Make(host, port, info, std::move(storage), MakeClientSettings(proxy));
    return std::unique_ptr<rio_dir>(client->OpenHome());
}

void CheckCloudDir(rio_dir* root) {
    if (root == nullptr)
        throw Common::Error(TRACE_LOCATION, kAccountDirNotOpened, Msg::ToolAccountDirNotOpened);
    ListDir(root);
}

void ListDir(i_dir* dir) {
    FileUtils::ThrowIfFailed(TRACE_LOCATION, dir);
    std::unique_ptr<i_dir::iterator> iterator(dir->GetIterator());
    FileUtils::CheckIterator(TRACE_LOCATION, iterator.get(), dir);
    uint64_t directories = 0;
    uint64_t files = 0;
    for (; !iterator->HasError(); iterator->Next()) {
        const uint32_t type = iterator->FileType();
        const Common::WChar* name = iterator->FileName();
        const std::string text = name != nullptr ? Common::UnicodeToUtf8(name) : std::string();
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

bool CheckPresenceOfDirOne(rio_dir* root) {
    std::unique_ptr<rio_dir> folder(root->OpenDir(u"1"));
    if (folder == nullptr) return false;
    try {
        ListDir(folder.get());
        return true;
    } catch (const Common::Error& error) {
        Common::TraceError(1, error);
        Logging::Print(LOG_LOCATION, 1, "Dir '1' is not found");
        return false;
    }
}

void CertificateBasedChecks(std::unique_ptr<Network::CertificateObject> certificate,
                            const ServerEntry& storage, const Network::ProxySettings& proxy) {
    Logging::Print(LOG_LOCATION, 2, "Attempt to use the certificate to connect to the cloud");
    Logging::Print(LOG_LOCATION, 2, "Server %s:%d", storage.Host.c_str(), static_cast<int>(storage.Port));
    std::unique_ptr<rio_dir> root =
        OpenCloudStorage(storage.Host, static_cast<uint16_t>(storage.Port), std::move(certificate), proxy);
    CheckCloudDir(root.get());
    if (CheckPresenceOfDirOne(root.get())) TestCloudSpeed(root.get());
}

} // namespace Tool
