/*
 * Sets up and serves one client of the storage client library, from proxy and name lookup through
 * to renewal callbacks. The Make overloads meet in MakeClient, which checks the brand and endpoint
 * and builds a VaultixClient. Its constructor allocates the library handle, sets address and
 * proxy, and last hands over the certificate storage. After that the library calls
 * RenewAuthCallback with the storage pointer, and a fresh address or certificate is put on the
 * handle. Calls that use the process run inside CallInQeltContext. Failures become Common::Error
 * towards callers and negative runtime codes towards the library.
 */
#include "storage/client.h"

#include <algorithm>
#include <limits>
#include <netdb.h>
#include <new>
#include <openssl/crypto.h>
#include <optional>

#include "core/catalogue.h"
#include "core/number.h"
#include "core/text_conversion.h"
#include "core/thread/stop_request.h"
#include "file/file_errors.h"
#include "messages/message_keys.h"
#include "net/host_port.h"
#include "net/proxy_pool.h"
#include "net/run_names.h"
#include "platform/deadline.h"
#include "platform/std_mutex.h"
#include "storage/dir.h"
#include "storage/environment.h"
#include "storage/error_record.h"
#include "storage/errors.h"
#include "storage/log_bridge.h"

namespace Vaultix {

namespace {
// The longest the client waits for the run's answer for its server's name, or its proxy's: a
// request's connect time, the lookup included.
constexpr int64_t kNameWaitMs = 20000;
} // namespace

namespace Detail {

// CheckedProxy's empty result becomes an empty string, which Init reads as "no proxy". Otherwise
// the text is either a numeric address from the pool or the configured name, both with the
// configured port.
std::string ProxyText(const Network::ProxySettings& proxy, Network::RunNames* names) {
    const std::optional<Network::HostPort> address = Network::CheckedProxy(proxy);
    if (!address) return std::string();
    // Within a request's connect time, as the server's name: past it the library is handed the
    // name, as for a proxy of one address, and its own lookup keeps its own connect time.
    const Platform::WaitBounds lookup = Common::RunBounds(Platform::Deadline::After(kNameWaitMs));
    // Stands in when the caller has no run names. The pool it yields then serves this call alone,
    // so what is learnt about the proxy's addresses is not kept for later calls.
    Network::RunNames own;
    const std::shared_ptr<Network::ProxyAddressPool> pool =
        (names != nullptr ? *names : own).ProxyPool(*address, lookup);
    // With a single address there is nothing to choose between, so the probe is skipped and the
    // name goes out as configured.
    if (pool != nullptr && pool->Size() > 1) {
        // The search runs under the lookup's bounds together with the probe's own time-out, so it
        // does not get a fresh 20 seconds after a slow lookup.
        const std::optional<Network::SocketAddress> preferred =
            pool->FindPreferred(lookup.Within(Platform::Deadline::After(Network::kProxyProbeTimeoutMs)));
        if (preferred) return Network::FormatHostPort(preferred->ToNumericString(), address->Port);
    }
    return Network::FormatHostPort(*address);
}

// Returning nothing and returning a Failure differ for the caller: with nothing, Init leaves the
// lookup to the library, while a Failure is handed to the library in place of addresses.
std::optional<NameAnswer> RunAnswer(Network::RunNames& names, const std::string& host, int32_t port,
                                    const Platform::WaitBounds& bounds) {
    // The port starts as a placeholder; PortOfNumber fills it in below, or returns false for a
    // number that is no port.
    Network::HostPort address{host, 0};
    // An address, or a text that is no host (the library refuses it), is not looked up.
    if (!Network::PortOfNumber(port, address.Port) || host.find_first_of(":[]") != std::string::npos)
        return std::nullopt;
    int result = 0;
    std::vector<std::string> numeric;
    // Taken before the wait so that the failure text can give the time really spent, not the time
    // allowed.
    const timespec asked = Platform::MonotonicNow();
    if (!names.NumericAnswer(address, bounds, result, numeric)) {
        // Not answered within the call's time: a failure of its own (the library would wait for
        // the same resolver).
        if (bounds.Stopped() || !bounds.GetDeadline().Passed()) return std::nullopt;
        NameAnswer late;
        late.Failure = Network::NotAnsweredInTime(Platform::MillisecondsSince(asked));
        return late;
    }
    NameAnswer answer;
    // A non-zero result is a getaddrinfo code. It is answered as text, and the address list stays
    // empty.
    if (result != 0) {
        answer.Failure = ::gai_strerror(result);
        return answer;
    }
    for (const std::string& one : numeric) {
        // The library takes no address with a zone (a link-local answer): it looks the name up
        // itself then.
        if (one.find('%') != std::string::npos) return std::nullopt;
        if (!answer.Addresses.empty()) answer.Addresses += ',';
        answer.Addresses += one;
    }
    // A lookup that succeeds without addresses still has to say something: with this line, an
    // answer that is returned carries either addresses or a failure text.
    if (answer.Addresses.empty()) answer.Failure = ::gai_strerror(EAI_NODATA);
    return answer;
}

// With the default settings, total is (10000 + 300000) x (10 + 1) = 3410000 ms and the cap of
// 1800000 is lower, which gives {1800000, 3410000, 3410000, 1800000, 1800000, 0}.
vs_dir_timeouts DirectoryTimeouts(const ClientSettings& settings) {
    // Both factors are widened before the additions. In 32 bits the largest retryCount plus one
    // would wrap to 0 and make the whole product 0.
    const uint64_t total64 = (static_cast<uint64_t>(settings.retryPause) + settings.attemptTime) *
                             (static_cast<uint64_t>(settings.retryCount) + 1);
    const uint32_t total =
        static_cast<uint32_t>(std::min<uint64_t>(total64, std::numeric_limits<uint32_t>::max()));
    const uint32_t capped = std::min(total, settings.timeoutCap);
    return vs_dir_timeouts{{capped, total, total, capped, capped, 0}};
}

// Walks from the outermost error down its chain of reasons and takes the first code that has a
// case, so a listed error is still found when others were wrapped around it. The walk ends at a
// code of 0. Without a match the whole error goes to the storage conversion.
int32_t ErrorToQeltCode(const Common::Error& error) noexcept {
    for (const Common::ErrorInfo* info = error.GetInfo(); info != nullptr && info->Code != 0;
         info = info->Reason) {
        switch (info->Code) {
        case 0x272012D:
        case 0x272012E: return -29;
        case 0x272012F:
        case 0x2720130:
        case 0x2720131:
        case 0x2720132: return -400;
        case 0x2720133: return -4;
        case 0x2720134: return -34;
        case 0x2720135: return -301;
        case 0x2720136: return -40;
        default: break;
        }
    }
    return Vessa3::ToQeltError(error, nullptr);
}

} // namespace Detail

namespace {

using Network::FormatHostPort;

// The certificate and the key blob (key type, 4 bytes little-endian, then the key's DER) handed
// to the library; wiped when they go.
struct CertAuth {
    std::vector<uint8_t> certificate;
    std::vector<uint8_t> key;

    // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
    // optimised away. The certificate bytes are left as they are.
    ~CertAuth() {
        if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
    }

    // Fills both blobs or throws. An object without a private key is refused before anything is
    // read from it, so the members keep their former contents in that case.
    void Load(const Network::CertificateObject& object) {
        if (!object.HasPrivateKey())
            throw Common::Error(TRACE_LOCATION_NAMED("CertAuth::Load"), FileError::InvalidUsage,
                                Msg::StorageNoPrivateKey);
        std::unique_ptr<Network::KeyData> privateKey = object.GetPrivateKey();
        object.GetCertificate(certificate, Network::kCertificateDer);
        privateKey->Serialize(key);
        // RenewAuthCallback reads the first four bytes as the key type and passes size() - 4 as
        // the length of the rest; a shorter blob would be read out of bounds and make that length
        // wrap.
        if (key.size() < 4)
            throw Common::Error(TRACE_LOCATION_NAMED("CertAuth::Load"), FileError::Corrupted,
                                Msg::StorageNoPrivateKey);
    }
};

// A storage that answered no object although it threw nothing.
Common::Error NoAnswer(const Common::TraceLocation& location) {
    return MakeFileError(location, FileError::InvalidUsage);
}

// A storage failure inside a renewal callback: queued on the log bridge under the callback's own
// error, and answered to the library as a runtime code.
int32_t ReportRenewalFailure(const Common::TraceLocation& location, uint32_t code, Common::MessageKey text,
                             const Common::Error& error) {
    // The wrapped error serves the log only. The code for the library is worked out from the
    // storage's own error, so the callback's general code does not hide a more exact one.
    Common::Error wrapped(location, code, text);
    wrapped.AddReason(error);
    Vessa3::Detail::PushLogEvent(4, wrapped);
    return Detail::ErrorToQeltCode(error);
}

// The storage's address as "host:port" (0), or the storage's error as a runtime code, with the
// wrapped error queued on the log bridge.
int32_t GetFesAddress(Client::CertificateStorage& storage, bool fresh, std::string& text) {
    // Only Common::Error is turned into a code here. Anything else, such as std::bad_alloc, passes
    // through to the handlers of RenewAuthCallback.
    try {
        std::shared_ptr<EndpointConfig> endpoint = storage.GetFesAddress(fresh);
        // Thrown inside the try, so that a null answer is logged and converted in the same way as
        // an error the storage raised itself.
        if (!endpoint) throw NoAnswer(TRACE_LOCATION_NAMED("GetFesAddress"));
        text = FormatHostPort(endpoint->host, endpoint->port);
        return 0;
    } catch (const Common::Error& error) {
        return ReportRenewalFailure(TRACE_LOCATION_NAMED("GetFesAddress"), FileError::InvalidUsage,
                                    Msg::StorageHostNameFailed, error);
    }
}

// Translates the library's reason into the kind that CertificateStorage::Renew takes: 401 gives 1
// and 403 gives 2, while a reason without a case, such as 8, gives 0.
int32_t RenewKind(int32_t reason) {
    switch (reason) {
    case 4: return 4;
    case 401: return 1;
    case 403: return 2;
    default: return 0;
    }
}

// Gets a certificate in one of two ways and loads it into `auth`. Reason 8 without `force` asks
// for the storage's certificate through GetCertificate; all other calls ask for a fresh address
// and then renew. `host` and `auth` are outputs, meant to be used only after a result of 0.
int32_t RenewCertificate(Client::CertificateStorage& storage, int32_t reason, bool force, std::string& host,
                         CertAuth& auth) {
    try {
        std::unique_ptr<Network::CertificateObject> certificate;
        if (!force && reason == 8) {
            certificate = storage.GetCertificate(false, host);
        } else {
            std::shared_ptr<EndpointConfig> endpoint = storage.GetFesAddress(true);
            // A missing endpoint is not an error on this path: `host` keeps its value and the
            // renewal goes on. An empty `host` later means that the client's address is left
            // alone.
            if (endpoint) host = FormatHostPort(endpoint->host, endpoint->port);
            certificate = storage.Renew(RenewKind(reason));
        }
        if (!certificate) throw NoAnswer(TRACE_LOCATION_NAMED("RenewCertificate"));
        auth.Load(*certificate);
        return 0;
    } catch (const Common::Error& error) {
        return ReportRenewalFailure(TRACE_LOCATION_NAMED("RenewCertificate"), FileError::Corrupted,
                                    Msg::StorageCertificateFailed, error);
    }
}

// An error of the client over the detailed storage error of `operation`.
Common::Error MakeQeltError(const Common::TraceLocation& location, const char* operation, int32_t result,
                            uint32_t code, Common::MessageKey text) {
    // Takes zero or negative results only. This is why callers that treat every non-zero result as
    // a failure negate a positive one before they pass it.
    if (result > 0) STORAGE_BUG_AT("MakeQeltError", 49);
    Common::Error error(location, code, text);
    const Common::Error detail = Vessa3::ToCommonError(location, operation, result, nullptr, nullptr);
    // A detail with code 0 says nothing and would only add an empty link to the chain, so it is
    // left out.
    if (detail.GetCode() != 0) error.AddReason(detail);
    return error;
}

struct SettingsStorage {
    Platform::StdMutex lock;
    ClientSettings settings GUARDED_BY(lock);
};

struct StatisticStorage {
    Platform::StdMutex lock;
    std::array<uint64_t, 5> counters GUARDED_BY(lock){};
    uint32_t counter GUARDED_BY(lock) = 0;
};

// Owns one library handle, from Init to Release. Instances must be held by a shared_ptr, as
// MakeClient creates them, because OpenHome calls shared_from_this, which throws std::bad_weak_ptr
// otherwise.
class VaultixClient : public Client, public std::enable_shared_from_this<VaultixClient> {
public:
    VaultixClient(qelt_process* process, const EndpointConfig& endpoint,
                  std::shared_ptr<const ClientInfo> info, std::unique_ptr<CertificateStorage> storage,
                  const ClientSettings& settings, std::shared_ptr<Network::RunNames> names)
        : m_process(process), m_endpoint(FormatHostPort(endpoint.host, endpoint.port)),
          m_names(std::move(names)), m_info(std::move(info)), m_settings(std::make_shared<SettingsStorage>()),
          m_statistics(std::make_shared<StatisticStorage>()) {
        // Written without the lock: the storage was made a moment ago and no other thread can
        // reach it yet.
        m_settings->settings = settings;
        // Checked before the try block because there is no handle to give back at this point.
        if (!storage) throw MakeFileError(TRACE_LOCATION, FileError::InvalidUsage);
        try {
            // The order matters. Init creates the handle that the other two steps need, and the
            // handover comes last so that a failure in an earlier step leaves the storage with its
            // unique_ptr.
            Init(endpoint, settings);
            m_listener.Init(m_process, m_handle);
            HandOver(storage.get());
        } catch (...) {
            // A constructor that throws runs no destructor: the handle goes back here. The
            // storage stays ours and goes with `storage`.
            Release();
            throw;
        }
        // The library now holds the pointer together with DestroyCertificateStorage. Without this
        // release the unique_ptr would delete the storage while the library still uses it.
        storage.release();
    }

    ~VaultixClient() override { Release(); }

    ClientSettings GetSettings() override {
        Platform::StdMutexLock hold(m_settings->lock);
        return m_settings->settings;
    }

    // Copying and clearing happen under one hold of the lock. If it were dropped in between,
    // counts added in that gap would be cleared without ever being reported.
    std::array<uint64_t, 5> GetStatistics() override {
        Platform::StdMutexLock hold(m_statistics->lock);
        const std::array<uint64_t, 5> counters = m_statistics->counters;
        m_statistics->counters.fill(0);
        return counters;
    }

    // Unlike the five counters, this one is not reset by reading it.
    uint32_t GetStatisticsCounter() override {
        Platform::StdMutexLock hold(m_statistics->lock);
        return m_statistics->counter;
    }

    rio_dir* OpenHome() override {
        Vaultix::Detail::ErrorRecord error;
        vs_dir* dir = nullptr;
        const Common::TraceLocation location = TRACE_LOCATION;
        // Worked out before the context is entered, so the settings lock is not held during
        // library calls.
        const vs_dir_timeouts timeouts = Detail::DirectoryTimeouts(GetSettings());
        const int32_t rc = Vessa3::CallInQeltContext(m_process, [&] {
            const int32_t opened =
                Storage::Libs().vs_io_open_vaultix_dir_cl(m_handle, "/", &dir, &error.record);
            // Set in the same context entry as the open, and only on a directory that was really
            // opened. Its result is not looked at, so the outcome of OpenHome depends on the open
            // alone.
            if (opened >= 0 && dir != nullptr)
                Storage::Libs().vs_io_vaultix_set_dir_ops_timeout(dir, &timeouts);
            return opened;
        });
        // A result that claims success but gives no directory also counts as a failure. It is
        // reported as -QELT_EIO, since the result itself holds no error code then.
        if (rc < 0 || dir == nullptr) {
            Common::Error failed(location, FileError::Open, Msg::StorageOpenHomeFailed);
            const Common::Error detail = Vessa3::ToCommonError(
                location, "vs_io_open_vaultix_dir_cl", rc < 0 ? rc : -QELT_EIO, nullptr, &error.record);
            if (detail.GetCode() != 0) failed.AddReason(detail);
            throw failed;
        }
        // The root keeps this client (and so its handle) alive for as long as it or any
        // directory opened from it exists.
        return new File::Dir(dir, m_handle, m_endpoint, shared_from_this());
    }

    void Reserved() override {}

    Stats::OpListener& GetOpListener() override { return m_listener; }

    std::vector<uint8_t> GetTcpInfo(uint32_t length) override {
        Check(382);
        std::vector<uint8_t> buffer(length, 0);
        const int32_t rc = Vessa3::CallInQeltContext(m_process, [&] {
            return Storage::Libs().vaultix_client_get_tcp_info(m_handle, buffer.data(), length);
        });
        if (rc < 0)
            throw MakeQeltError(TRACE_LOCATION, "vaultix_client_get_tcp_info", rc, kErrorTcpInfo,
                                Msg::StorageTcpInfoFailed);
        // A non-negative result is the number of bytes written. With a length of 256 and a result
        // of 104 the caller gets 104 bytes, not 152 trailing zeros; a result of 256 or more leaves
        // the buffer at its full length.
        if (static_cast<uint32_t>(rc) < length) buffer.resize(static_cast<size_t>(rc));
        return buffer;
    }

    void GetStats(vaultix_client_stats& record) override {
        Check(400);
        const int32_t rc = Vessa3::CallInQeltContext(m_process, [&] {
            return Storage::Libs().vaultix_client_get_stats(m_handle, &record, VAULTIX_CLIENT_STATS_SIZE);
        });
        if (rc < 0)
            throw MakeQeltError(TRACE_LOCATION, "vaultix_client_get_stats", rc, kErrorStats,
                                Msg::StorageStatsFailed);
    }

    bool GetUnverifiedPeer(vaultix_unverified_peer& record) override {
        Check(420);
        const int32_t rc = Vessa3::CallInQeltContext(m_process, [&] {
            return Storage::Libs().vaultix_client_get_unverified_peer(m_handle, &record,
                                                                      VAULTIX_UNVERIFIED_PEER_SIZE);
        });
        if (rc < 0)
            throw MakeQeltError(TRACE_LOCATION, "vaultix_client_get_unverified_peer", rc,
                                kErrorUnverifiedPeer, Msg::StorageUnverifiedPeerFailed);
        // Negative results have thrown by now, so 1 means that a record was filled in and 0 that
        // there is none.
        return rc == 1;
    }

    bool GetWayFailure(vaultix_way_failure& record) override {
        Check(440);
        const int32_t rc = Vessa3::CallInQeltContext(m_process, [&] {
            return Storage::Libs().vaultix_client_get_way_failure(m_handle, &record,
                                                                  VAULTIX_WAY_FAILURE_SIZE);
        });
        if (rc < 0)
            throw MakeQeltError(TRACE_LOCATION, "vaultix_client_get_way_failure", rc, kErrorWayFailure,
                                Msg::StorageWayFailureFailed);
        return rc == 1;
    }

private:
    // The number passed in identifies the calling method in the bug report, and the one after it
    // marks the second condition: Check(382) reports 382 for a missing process and 383 for a
    // missing handle.
    void Check(int32_t line) {
        if (m_process == nullptr) STORAGE_BUG_AT("VaultixClient", line);
        if (m_handle == nullptr) STORAGE_BUG_AT("VaultixClient", line + 1);
    }

    // Hands the certificate storage to the library; throws when it does not take it.
    void HandOver(CertificateStorage* handed) {
        void* const processValue = qelt_process_renew_ctx(m_process);
        const int32_t rc = Vessa3::CallInQeltContext(m_process, [&] {
            return Storage::Libs().vaultix_client_set_renew_auth_fn(m_handle, &Detail::RenewAuthCallback,
                                                                    &Detail::DestroyCertificateStorage,
                                                                    handed, processValue);
        });
        // Any result but 0 means that the storage was not taken. The constructor then keeps
        // ownership and gives the handle back.
        if (rc != 0)
            throw MakeQeltError(TRACE_LOCATION, "remote_vaultix_client_set_renew_auth_fn", rc < 0 ? rc : -rc,
                                FileError::InvalidUsage, Msg::StorageRenewCallbackFailed);
    }

    // Both name lookups, which can each wait up to kNameWaitMs, finish before the context is
    // entered; only the library calls run inside it. On a throw the constructor's handler releases
    // whatever handle was made.
    void Init(const EndpointConfig& endpoint, const ClientSettings& settings) {
        if (m_process == nullptr) STORAGE_BUG_AT("VaultixClient::Init", 416);
        const Common::WChar* name = Common::GetMessageText(Msg::StorageClientIdentity);
        const std::string identity = Common::UnicodeToUtf8(name != nullptr ? name : u"");
        const Network::ProxySettings& proxy = settings.proxy;
        const std::string proxyText = Detail::ProxyText(proxy, m_names.get());
        // A proxy resolves the server's name itself; without one the library connects to what the
        // run's lookup of the name answered.
        std::optional<Detail::NameAnswer> answer;
        if (proxyText.empty() && m_names != nullptr)
            answer = Detail::RunAnswer(*m_names, endpoint.host, endpoint.port,
                                       Common::RunBounds(Platform::Deadline::After(kNameWaitMs)));
        Vessa3::CallInQeltContext(m_process, [&] {
            const Storage::Libraries& libs = Storage::Libs();
            // Stored in the member at once, so that a throw from a later step in this block still
            // finds the handle to release.
            m_handle = libs.vaultix_client_alloc();
            if (m_handle == nullptr)
                throw MakeQeltError(TRACE_LOCATION_NAMED("VaultixClient::Init"), "vaultix_client_alloc", -1,
                                    FileError::OutOfMemory, Msg::StorageIdentityFailed);
            // An address the library refuses ends the set-up here: a client without its server
            // fails every call without saying why, and one without its proxy would go direct
            // while the other checks went through the proxy.
            const auto throwIfRefused = [](const char* operation, int32_t rc) {
                if (rc != 0)
                    throw MakeQeltError(TRACE_LOCATION_NAMED("VaultixClient::Init"), operation,
                                        rc < 0 ? rc : -rc, FileError::InvalidUsage,
                                        Msg::StorageHostNameFailed);
            };
            throwIfRefused("vaultix_client_set_host",
                           libs.vaultix_client_set_host(m_handle, m_endpoint.c_str()));
            // A refusal only leaves the lookup to the library, as without the run's names.
            if (answer)
                libs.vaultix_client_set_host_addresses(
                    m_handle, m_endpoint.c_str(),
                    answer->Addresses.empty() ? nullptr : answer->Addresses.c_str(),
                    answer->Failure.empty() ? nullptr : answer->Failure.c_str());
            libs.vaultix_client_set_ident(m_handle, identity.c_str(), 15, 0, 31346);
            if (!proxyText.empty()) {
                // Holds bare pointers into the settings' strings, which outlive this call because
                // `settings` belongs to the caller.
                const vaultix_proxy_auth auth{proxy.User.c_str(), proxy.Password.c_str()};
                throwIfRefused("vaultix_client_set_http_proxy",
                               libs.vaultix_client_set_http_proxy(m_handle, proxyText.c_str(), &auth));
            }
        });
    }

    // Called by the destructor and by the constructor's handler. A null handle makes it do
    // nothing, which covers a failure before the allocation. Exceptions are swallowed because
    // leaving a noexcept function with one would end the process.
    void Release() noexcept {
        if (m_handle == nullptr) return;
        try {
            Vessa3::CallInQeltContext(m_process, [&] { Storage::Libs().vaultix_client_put(m_handle); });
        } catch (...) {
        }
        m_handle = nullptr;
    }

    qelt_process* m_process;
    vaultix_client* m_handle = nullptr;
    // The "host:port" given at set-up, also passed to the root directory. A renewal that changes
    // the address sets it on the library's client and leaves this text as it was.
    std::string m_endpoint;
    std::shared_ptr<Network::RunNames> m_names; // null: none
    std::shared_ptr<const ClientInfo> m_info;
    std::shared_ptr<SettingsStorage> m_settings;
    std::shared_ptr<StatisticStorage> m_statistics;
    VaultixOpListener m_listener;
};

} // namespace

namespace Detail {

// Reasons 4, 15 and 400 concern only the server's address; every other reason fetches a
// certificate and key and loads them into the client. Returns 0 or a negative code on the address
// path and the result of the load on the other.
int32_t RenewAuthCallback(vaultix_client* client, void* storagePointer, int32_t reason) noexcept {
    try {
        if (storagePointer == nullptr) return -QELT_EINVAL;
        // HandOver passed the pointer as a CertificateStorage*, so the cast back from void* must
        // name exactly that type; naming a derived class could give a wrong address.
        auto& storage = *static_cast<Client::CertificateStorage*>(storagePointer);
        const Storage::Libraries& libs = Storage::Libs();
        if (reason == 4 || reason == 15 || reason == 400) {
            std::string before;
            std::string after;
            int32_t rc = GetFesAddress(storage, false, before);
            if (rc != 0) return rc;
            rc = GetFesAddress(storage, true, after);
            if (rc != 0) return rc;
            // The address is asked for first without and then with `fresh`, and the client is
            // touched only when the two texts differ, by host or by port.
            if (before != after) {
                qelt_process* process = libs.vaultix_get_proc(client);
                Vessa3::CallInQeltContext(process,
                                          [&] { libs.vaultix_client_set_host(client, after.c_str()); });
            }
            return 0;
        }
        std::string host;
        CertAuth auth;
        int32_t rc = RenewCertificate(storage, reason, false, host, auth);
        // For reason 8 the storage's certificate is tried first. If that fails with -8, one forced
        // attempt renews it instead, with RenewKind(8) = 0; there is no third attempt.
        if (reason == 8 && rc == -8) rc = RenewCertificate(storage, reason, true, host, auth);
        if (rc != 0) return rc;
        // Puts the type together from little-endian bytes, so 06 01 00 00 gives 0x106 = 262. Each
        // byte is widened to unsigned first, because a plain byte is promoted to signed int and
        // shifting it by 24 could reach the sign bit.
        const uint32_t keyType =
            static_cast<uint32_t>(auth.key[0]) | static_cast<uint32_t>(auth.key[1]) << 8 |
            static_cast<uint32_t>(auth.key[2]) << 16 | static_cast<uint32_t>(auth.key[3]) << 24;
        qelt_process* process = libs.vaultix_get_proc(client);
        return Vessa3::CallInQeltContext(process, [&] {
            // Address and credentials change within one context entry, the address first. The
            // blobs live in `auth`, which outlasts the call and wipes the key when the callback
            // returns.
            if (!host.empty()) libs.vaultix_client_set_host(client, host.c_str());
            return libs.vaultix_client_load_auth_from_der_blobs(
                client, auth.certificate.data(), static_cast<uint32_t>(auth.certificate.size()),
                auth.key.data() + 4, static_cast<uint32_t>(auth.key.size() - 4),
                static_cast<int32_t>(keyType));
        });
    } catch (const Common::Error& error) {
        // Reached by errors raised outside the two helpers, which log and convert the storage's
        // own errors themselves, so those are not queued a second time.
        Vessa3::Detail::PushLogEvent(4, error);
        return ErrorToQeltCode(error);
    } catch (const std::bad_alloc&) {
        return -QELT_ENOMEM;
    } catch (...) {
        // Nothing unwinds into the library.
        return -QELT_EIO;
    }
}

// The counterpart of the handover in the constructor. The virtual destructor makes deleting
// through the base correct, and a null pointer is harmless to delete.
void DestroyCertificateStorage(void* storage) noexcept {
    try {
        delete static_cast<Client::CertificateStorage*>(storage);
    } catch (...) {
    }
}

} // namespace Detail

namespace {

std::shared_ptr<Client> MakeClient(std::unique_ptr<EndpointConfig> endpoint, const ClientInfo& info,
                                   std::unique_ptr<Client::CertificateStorage> storage,
                                   const ClientSettings& settings, std::shared_ptr<Network::RunNames> names) {
    // An empty brand is allowed and skips the check. "1" and "9999" pass; "0", "10000" and text
    // that is no decimal number are refused before a client is made.
    if (!info.Brand.empty()) {
        uint64_t brand = 0;
        if (!Common::ParseNumber(brand, info.Brand, 10) || brand < 1 || brand > 9999)
            throw MakeFileError(TRACE_LOCATION_NAMED("Vaultix::Client::Make"), FileError::NotSupported);
    }
    if (!endpoint)
        throw MakeFileError(TRACE_LOCATION_NAMED("Vaultix::Client::Make"), FileError::InvalidUsage);
    qelt_process* process = Vessa3_GetDefaultQeltProcess();
    // A copy of its own, so the caller's `info` need not outlive this call.
    auto shared = std::make_shared<const ClientInfo>(info);
    return std::make_shared<VaultixClient>(process, *endpoint, std::move(shared), std::move(storage),
                                           settings, std::move(names));
}

std::unique_ptr<EndpointConfig> MakeEndpoint(const std::string& host, int32_t port) {
    auto endpoint = std::make_unique<EndpointConfig>();
    endpoint->host = host;
    endpoint->port = port;
    return endpoint;
}

} // namespace

// The last two parameters are accepted but not used. Without run names the server's name is looked
// up by the library, and ProxyText falls back to a pool of its own.
std::shared_ptr<Client> Client::Make(std::unique_ptr<EndpointConfig> endpoint, const ClientInfo& info,
                                     std::unique_ptr<CertificateStorage> storage,
                                     const ClientSettings& settings, std::unique_ptr<Common::NonCopyable>,
                                     std::shared_ptr<void>) {
    return MakeClient(std::move(endpoint), info, std::move(storage), settings, nullptr);
}

std::shared_ptr<Client> Client::Make(const std::string& host, int32_t port, const ClientInfo& info,
                                     std::unique_ptr<CertificateStorage> storage,
                                     const ClientSettings& settings,
                                     std::unique_ptr<Common::NonCopyable> ignored,
                                     std::shared_ptr<void> ignoredShared) {
    return Make(MakeEndpoint(host, port), info, std::move(storage), settings, std::move(ignored),
                std::move(ignoredShared));
}

// The client shares ownership of the run's names, so they stay alive at least as long as the
// client does.
std::shared_ptr<Client> Client::Make(const std::string& host, int32_t port, const ClientInfo& info,
                                     std::unique_ptr<CertificateStorage> storage,
                                     const ClientSettings& settings,
                                     std::shared_ptr<Network::RunNames> names) {
    return MakeClient(MakeEndpoint(host, port), info, std::move(storage), settings, std::move(names));
}

} // namespace Vaultix
