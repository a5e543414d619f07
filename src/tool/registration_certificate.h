// The functions of the run that speak to the service: the REST endpoint, the data centre and the
// server list, the HTTPS check, the certificate from the registration server, from the agent or
// from a file, the tool's certificate storage, and the checks of the cloud storage.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cloud/nimbra_api.h"
#include "cloud/rpc_protocol.h"
#include "file/dir.h"
#include "net/http/curl_transport.h"
#include "net/http/transport.h"
#include "net/ssl/certificate.h"
#include "storage/client.h"
#include "tool/reachability.h"

namespace Tool {

// ---- Regional server and server list ----------------------------------------------------------

Http::ServerAddress MakeRestEndpoint(const std::string& host);
std::shared_ptr<Nimbra::NimbraApi> MakeNimbraApi(const Http::ServerAddress& endpoint,
                                                 const std::string& caBundle,
                                                 const Network::ProxySettings& proxy);
std::shared_ptr<Nimbra::NimbraApi> MakeNimbraApiWithCredentials(const Http::ServerAddress& endpoint,
                                                                const Http::Credentials& credentials,
                                                                const std::string& caBundle,
                                                                const Network::ProxySettings& proxy);
std::shared_ptr<Nimbra::NimbraApi> MakeNimbraApiWithToken(const Http::ServerAddress& endpoint,
                                                          const Http::Token& token,
                                                          const std::string& caBundle,
                                                          const Network::ProxySettings& proxy);
std::string GetDataCenter(const Http::ServerAddress& restEndpoint, const std::string& login,
                          const std::string& caBundle, const Network::ProxySettings& proxy);
// The server list; any failure becomes 0x64000B with the failure as reason.
ServerList GetStorageServers(std::shared_ptr<Nimbra::NimbraApi> api);
// The host of the REST URL ("https://" put in front when the text has no scheme): the name the
// "web" entry is reached by.
std::string RestHostName(const std::string& restHost);

// ---- HTTPS check -------------------------------------------------------------------------------

// A transport factory that trusts the system's certificate store, with the proxy when its host is
// not empty, and (`httpsByDefault`) HTTPS for hosts without a scheme.
std::unique_ptr<Http::TransportFactory> MakeHttpsTransportFactory(const Network::ProxySettings& proxy,
                                                                  bool httpsByDefault);
bool DoGet(std::unique_ptr<Http::Transport> transport);
bool CheckHttpsGet(const Http::ServerAddress& server, const Http::Credentials& credentials,
                   const Network::ProxySettings& proxy);
// Logs the HTTPS check of every server that is neither "storage" nor "backup_server".
void CheckConnectionToServersusingSystemStore(const ServerList& servers, const Http::Credentials& credentials,
                                              const Network::ProxySettings& proxy);

// ---- Certificate from the registration server --------------------------------------------------

// "{scheme}://{host}" and the URL's port, -1 when none.
Http::ServerAddress MakeServerUrl(const Common::WString& url);

class KestrinRpcExecutorFactory : public Vaultix::RpcExecutorFactory {
public:
    KestrinRpcExecutorFactory(std::string host, uint32_t port, const Network::ProxySettings& proxy,
                              const Http::Credentials& credentials)
        : Host(std::move(host)), Port(port), Proxy(proxy), Credentials(credentials) {}
    ~KestrinRpcExecutorFactory() override;
    std::shared_ptr<Vaultix::RpcExecutor> CreateExecutor() override;

private:
    std::string Host;
    uint32_t Port;
    Network::ProxySettings Proxy;
    Http::Credentials Credentials;
};

// Password path (token value empty) or token path.
std::unique_ptr<Network::CertificateObject> GetCertificateObject(const std::string& restHost,
                                                                 const Http::Credentials& credentials,
                                                                 const Http::Token& token,
                                                                 const Network::ProxySettings& proxy);

// Copies the two files to "cert1.crt" and "cert2.crt" of `folder` (0600, created exclusively, an
// existing entry of the name replaced without following it). Failures are skipped silently.
void ExportCertificates(const Common::WString& folder, rio_file& first, rio_file& second);

// ---- Local certificate and certificate storage -------------------------------------------------

std::unique_ptr<Network::CertificateObject> GetCertificateObjectLocal(const Common::WString& mode);
Common::WString GetCertificateFromRegistry();
std::unique_ptr<Network::CertificateObject> GetCertificateObjectFromPath(const Common::WString& path);

class DummyCertificateStorageWithSavedReason : public Vaultix::Client::CertificateStorage {
public:
    explicit DummyCertificateStorageWithSavedReason(std::unique_ptr<Network::CertificateObject> certificate)
        : Certificate(std::move(certificate)) {}
    std::unique_ptr<Network::CertificateObject> GetCertificate(bool flag, std::string& host) override;
    // Logs why the storage asked and refuses: throws 0x4000E.
    std::unique_ptr<Network::CertificateObject> Renew(int32_t kind) override;
    std::shared_ptr<Vaultix::EndpointConfig> GetFesAddress(bool fresh) override;
    ~DummyCertificateStorageWithSavedReason() override;

    int32_t LastReason() const { return Reason; }

private:
    std::unique_ptr<Network::CertificateObject> Certificate;
    int32_t Reason = 0;
};
std::unique_ptr<Vaultix::Client::CertificateStorage>
MakeCertificateStorage(std::unique_ptr<Network::CertificateObject> certificate);
// The renewal reason's text.
const char* RenewReasonText(int32_t reason);

// ---- Cloud storage checks ----------------------------------------------------------------------

Vaultix::ClientSettings MakeClientSettings(const Network::ProxySettings& proxy);
std::unique_ptr<rio_dir> OpenCloudStorage(const std::string& host, uint16_t port,
                                          std::unique_ptr<Network::CertificateObject> certificate,
                                          const Network::ProxySettings& proxy);
void CheckCloudDir(rio_dir* root);
void ListDir(i_dir* dir);
bool CheckPresenceOfDirOne(rio_dir* root);
void CertificateBasedChecks(std::unique_ptr<Network::CertificateObject> certificate,
                            const ServerEntry& storage, const Network::ProxySettings& proxy);

} // namespace Tool
