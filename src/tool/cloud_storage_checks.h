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
std::unique_ptr<rio_dir> OpenCloudStorage(const std::string& host, uint16_t port,
                                          std::unique_ptr<Network::CertificateObject> certificate,
                                          const Network::ProxySettings& proxy);
void CheckCloudDir(rio_dir* root);
void ListDir(i_dir* dir);
bool CheckPresenceOfDirOne(rio_dir* root);
void CertificateBasedChecks(std::unique_ptr<Network::CertificateObject> certificate,
                            const ServerEntry& storage, const Network::ProxySettings& proxy);

} // namespace Tool
