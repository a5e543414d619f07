// Vaultix::Client: the system's handle to the cloud storage service. It owns one client of the
// storage client library, binds it to the front-end server's address, the agent identity, an
// optional HTTP proxy and a certificate supplier of the caller's, opens the storage root as a
// directory object and serves the library's certificate-renewal callbacks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/types.h"
#include "file/dir.h"
#include "net/proxy.h"
#include "net/run_names.h"
#include "net/ssl/certificate.h"
#include "storage/cert.h"
#include "storage/libraries.h"
#include "storage/op_listener.h"

namespace Vaultix {

// Error codes of the client (module 0x203).
inline constexpr uint32_t kErrorTcpInfo = 0x2032716;
inline constexpr uint32_t kErrorStats = 0x2032717;
inline constexpr uint32_t kErrorUnverifiedPeer = 0x2032718;
inline constexpr uint32_t kErrorWayFailure = 0x2032719;

struct EndpointConfig {
    std::string host;
    int32_t port = 0;
    // Carried along for its owner; the client never uses it.
    std::unique_ptr<Common::NonCopyable> object;
};

struct ClientSettings {
    uint32_t attemptTime = 300000; // milliseconds per attempt
    uint32_t value1 = 5000;
    uint32_t value2 = 20000;
    uint32_t value3 = 330000;
    uint32_t value4 = 180000;
    uint32_t value5 = 8;
    uint32_t retryCount = 10;    // further attempts
    uint32_t retryPause = 10000; // milliseconds added per attempt
    uint32_t value8 = 2;
    uint32_t value9 = 150000;
    uint32_t value10 = 10000;
    uint64_t size = 0x4000000;
    Network::ProxySettings proxy; // empty host: no proxy
    uint32_t timeoutCap = 1800000;
};

class Client {
public:
    // The certificate supplier the caller implements; each operation throws Common::Error on
    // failure and otherwise answers an object.
    class CertificateStorage {
    public:
        virtual std::unique_ptr<Network::CertificateObject> GetCertificate(bool flag, std::string& host) = 0;
        virtual std::unique_ptr<Network::CertificateObject> Renew(int32_t kind) = 0;
        virtual std::shared_ptr<EndpointConfig> GetFesAddress(bool fresh) = 0;
        virtual ~CertificateStorage() = default;
    };

    virtual ClientSettings GetSettings() = 0;
    // The five counters, reset to zero in the same step.
    virtual std::array<uint64_t, 5> GetStatistics() = 0;
    virtual uint32_t GetStatisticsCounter() = 0;
    // The storage root "/" (owned by the caller). It keeps this client alive. Throws 0x40007.
    virtual rio_dir* OpenHome() = 0;
    virtual void Reserved() = 0;
    virtual Stats::OpListener& GetOpListener() = 0;
    // At most `length` bytes of the connection's TCP information. Throws 0x2032716.
    virtual std::vector<uint8_t> GetTcpInfo(uint32_t length) = 0;
    // Throws 0x2032717.
    virtual void GetStats(vaultix_client_stats& record) = 0;
    // The server certificate that the last connection refused (see
    // vaultix_client_get_unverified_peer): true with the record filled, false when none was
    // refused since a connection last verified one. Throws 0x2032718.
    virtual bool GetUnverifiedPeer(vaultix_unverified_peer& record) = 0;
    // What stood in the way of the last transfer (see vaultix_client_get_way_failure): true with
    // the record filled, false when the last transfer ended otherwise. Throws 0x2032719.
    virtual bool GetWayFailure(vaultix_way_failure& record) = 0;
    virtual ~Client() = default;

    // Throws 0x4000E for a Brand that is not empty and not a number from 1 to 9999, and the
    // errors of the client's set-up. The runtime must be started.
    static std::shared_ptr<Client> Make(std::unique_ptr<EndpointConfig> endpoint, const ClientInfo& info,
                                        std::unique_ptr<CertificateStorage> storage,
                                        const ClientSettings& settings,
                                        std::unique_ptr<Common::NonCopyable> ignored = nullptr,
                                        std::shared_ptr<void> ignoredShared = nullptr);
    static std::shared_ptr<Client> Make(const std::string& host, int32_t port, const ClientInfo& info,
                                        std::unique_ptr<CertificateStorage> storage,
                                        const ClientSettings& settings,
                                        std::unique_ptr<Common::NonCopyable> ignored = nullptr,
                                        std::shared_ptr<void> ignoredShared = nullptr);
    // The same within a run: the proxy's addresses come from the pool the run's names keep
    // (net/run_names.h), as the run's other connections take them.
    static std::shared_ptr<Client> Make(const std::string& host, int32_t port, const ClientInfo& info,
                                        std::unique_ptr<CertificateStorage> storage,
                                        const ClientSettings& settings,
                                        std::shared_ptr<Network::RunNames> names);
};

namespace Detail {

// The proxy text handed to the storage library ("host:port", empty without a proxy). For a proxy
// name of several addresses it names the address of the pool that answered last (the pool `names`
// keep, or one of this call's own without them; looked for first when none has:
// net/proxy_pool.h), so that the library's connections start there instead of waiting on a node
// that is down; otherwise, or when none answers, the name as given. Settings whose port is no port
// are refused as Network::CheckedProxy refuses them (thrown).
std::string ProxyText(const Network::ProxySettings& proxy, Network::RunNames* names = nullptr);
// The run's answer for the server's name as the storage library is handed it
// (vaultix_client_set_host_addresses).
struct NameAnswer {
    std::string Addresses; // numeric, comma-separated, in the order to try; empty: no address
    std::string Failure;   // the resolver's words when the name did not resolve
};
// The answer of `names` for the server `host` (a name) and `port`, waited for within the bounds.
// Nothing when there is nothing to hand over: the host is an address or no host, the port no port,
// an address has a zone (the library takes none), or the stop ended the wait. A deadline that
// passed first is a failure: the resolver did not answer in time (the lookup goes on in the
// background).
std::optional<NameAnswer> RunAnswer(Network::RunNames& names, const std::string& host, int32_t port,
                                    const Platform::WaitBounds& bounds);
// The six directory time-outs from the settings: {capped, total, total, capped, capped, 0} with
// total = (pause + attempt) x (retries + 1), computed in 64 bits and held to the 32-bit range,
// and capped = min(total, cap).
vs_dir_timeouts DirectoryTimeouts(const ClientSettings& settings);
// The negative runtime code for an error raised in a callback: the registration server's
// errors by their table, everything else by the storage conversion.
int32_t ErrorToQeltCode(const Common::Error& error) noexcept;
// The callbacks handed to the storage client library.
int32_t RenewAuthCallback(vaultix_client* client, void* storage, int32_t reason) noexcept;
void DestroyCertificateStorage(void* storage) noexcept;

} // namespace Detail
} // namespace Vaultix
