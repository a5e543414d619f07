// The cloud storage checks: the storage client opens the account's folder with the certificate,
// lists it and folder "1", then tests the speed. Answers whether the storage serves this machine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "file/dir.h"
#include "net/proxy.h"
#include "net/ssl/certificate.h"
#include "storage/client.h"
#include "tool/server_list.h"

namespace Tool {

// The certificate storage the storage client asks: it hands out the run's certificate and renews none.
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

Vaultix::ClientSettings MakeClientSettings(const Network::ProxySettings& proxy);
// The storage client of the run (`names`: the run's names, null for none).
std::shared_ptr<Vaultix::Client> MakeCloudStorageClient(
    const std::string& host, uint16_t port, std::unique_ptr<Network::CertificateObject> certificate,
    const Network::ProxySettings& proxy, std::shared_ptr<Network::RunNames> names = nullptr);
std::unique_ptr<rio_dir> OpenCloudStorage(const std::string& host, uint16_t port,
                                          std::unique_ptr<Network::CertificateObject> certificate,
                                          const Network::ProxySettings& proxy);
// Names the server certificate that the client's last connection refused at the head of the
// storage's failure `error`, with `error` as its reason: the server, the subject, the issuer, why
// it was refused, and through the proxy the advice about a proxy that inspects TLS, in the REST
// path's words (0x2470020); on a machine without a certificate store, the places looked in and
// the remedy in place of that advice. Answers whether there was one (`error` is left alone
// otherwise).
bool NameRefusedCertificate(Common::Error& error, Vaultix::Client& client,
                            const Network::ProxySettings& proxy);
// Names what stood in the way of the client's last transfer at the head of the storage's failure
// `error`, with `error` as its reason, in the REST path's words: a TLS connection cut right after
// the TCP connect (0x2470022, naming the proxy when it opened the tunnel), the proxy's refusal of
// the tunnel (0x2470023, but a 407: a sign-in is no rule about the host), or a page of the
// proxy's in place of a tunnel (0x2470024). Answers whether it named one (`error` is left alone
// otherwise).
bool NameWayFailure(Common::Error& error, Vaultix::Client& client, const Network::ProxySettings& proxy);
// Puts the storage's time-out (a transfer that stalled, a request that was not answered in time)
// at the head of `error` when it is the cause: 0x640020 "The cloud storage stopped answering:
// MESSAGE." with the storage client's message (which names the server and the stall), and
// `error` as its reason. Answers whether it did.
bool NameStorageStop(Common::Error& error);
// The warning that the storage connection was lost `lost` times while the speed test ran (none for
// 0): the figures were measured on a link that breaks.
void PrintLostConnections(uint64_t lost, const std::string& server);
// The line that the storage connection was lost `lost` times during the speed test's clean-up
// (none for 0): said apart, the figures were measured before it.
void PrintLostInCleanup(uint64_t lost, const std::string& server);
void CheckCloudDir(rio_dir* root);
void ListDir(i_dir* dir);
bool CheckPresenceOfDirOne(rio_dir* root);
void CertificateBasedChecks(std::unique_ptr<Network::CertificateObject> certificate,
                            const ServerEntry& storage, const Network::ProxySettings& proxy,
                            std::shared_ptr<Network::RunNames> names = nullptr);

} // namespace Tool
