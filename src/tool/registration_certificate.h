// The certificate from the registration server: the account server sends the signed-in user there
// and it makes a client certificate. Answers whether the service gives this machine a certificate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cloud/rpc_protocol.h"
#include "core/types.h"
#include "file/dir.h"
#include "net/host_port.h"
#include "net/http/transport.h"
#include "net/proxy.h"
#include "net/ssl/certificate.h"
#include "tool/server_list.h"

namespace Tool {

// "{scheme}://{host}" and the URL's port, -1 when none.
Http::ServerAddress MakeServerUrl(const Common::WString& url);

class KestrinRpcExecutorFactory : public Vaultix::RpcExecutorFactory {
public:
    KestrinRpcExecutorFactory(Network::HostPort address, const Network::ProxySettings& proxy,
                              const Http::Credentials& credentials,
                              std::shared_ptr<Network::RunNames> names = nullptr)
        : Address(std::move(address)), Proxy(proxy), Credentials(credentials), Names(std::move(names)) {}
    ~KestrinRpcExecutorFactory() override;
    std::shared_ptr<Vaultix::RpcExecutor> CreateExecutor() override;

private:
    Network::HostPort Address;
    Network::ProxySettings Proxy;
    Http::Credentials Credentials;
    std::shared_ptr<Network::RunNames> Names;
};

// Password path (token value empty) or token path; the requests take the run's names (null: none),
// in which the registration server's name is looked up as soon as the account server names it.
std::unique_ptr<Network::CertificateObject>
GetCertificateObject(const RestAddress& rest, const Http::Credentials& credentials, const Http::Token& token,
                     const Network::ProxySettings& proxy, std::shared_ptr<Network::RunNames> names = nullptr);

// Copies the two files to "cert1.crt" and "cert2.crt" of `folder` (0600, created exclusively, an
// existing entry of the name replaced without following it). Failures are skipped silently.
void ExportCertificates(const Common::WString& folder, rio_file& first, rio_file& second);

} // namespace Tool
