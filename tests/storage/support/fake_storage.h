// An in-memory stand-in of the storage libraries' interface (runtime, client and directory
// library) for the adapter's unit tests. It keeps a small tree of folders and files, counts every
// call by name, can make the next call of an operation fail with a chosen result and error
// record, and records the runtime's fatal assertions instead of ending the process. Creating a
// FakeStorage puts its table in place of the real libraries; destroying it puts them back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "storage/libraries.h"

namespace StorageFake {

struct Node {
    bool directory = false;
    std::string data;
    uint8_t flags = 0;
    uint64_t mtime10ns = 0;
    // Handles (by id) holding a shared or exclusive lock.
    int exclusiveHolder = 0;
    std::set<int> sharedHolders;
};

// What an injected failure answers.
struct Failure {
    int32_t rc = -6;
    int32_t type = 4; // vs_error type; 0 leaves the record empty
    int32_t code = 0; // record code; 0 takes rc
    std::string message = "injected failure";
};

// The renewal hand-over that a client received.
struct RenewHandOver {
    vaultix_renew_auth_fn renew = nullptr;
    vaultix_destroy_auth_fn destroy = nullptr;
    void* storage = nullptr;
    void* processValue = nullptr;
};

struct LoadedAuth {
    std::vector<uint8_t> certificate;
    std::vector<uint8_t> key;
    int32_t keyType = 0;
};

class FakeStorage {
public:
    FakeStorage();
    ~FakeStorage();
    FakeStorage(const FakeStorage&) = delete;
    FakeStorage& operator=(const FakeStorage&) = delete;

    static FakeStorage& Current();

    // ---- The tree ("/" is the root; paths are absolute) ----
    void AddDir(const std::string& path);
    void AddFile(const std::string& path, const std::string& data = std::string(), uint8_t flags = 0,
                 uint64_t mtime10ns = 0);
    bool Exists(const std::string& path) const;
    std::string Data(const std::string& path) const;

    // ---- Failures: the next call (or every call, `times` < 0) of `operation` answers `failure`.
    // Operation names: the record operations ("open_file", "pread", "lock", "close", ...), and
    // "open_root", "space".
    void Fail(const std::string& operation, const Failure& failure, int times = 1);

    // ---- Observation ----
    int Calls(const std::string& operation) const;
    int TotalCalls() const;
    std::vector<std::string> Log() const;
    void ClearLog();
    int OpenFiles() const { return m_openFiles; }
    int LiveDirRecords() const { return m_liveDirs; }
    int LiveFinds() const { return m_liveFinds; }
    // Calls into the storage made while the calling thread was outside the runtime context.
    int CallsOutsideContext() const { return m_outsideContext; }
    // The cancel descriptor of the context (qelt_co_ctx_set_cancel_fd) at each call of
    // `operation`, in order (-1: none was set).
    std::vector<int> CancelDescriptors(const std::string& operation) const;

    // ---- Runtime ----
    int32_t processInitResult = 0;
    int32_t processStartResult = 0;
    int32_t logLevel = -1;
    qelt_log_handler_fn logHandler = nullptr;
    std::vector<int32_t> bugLines;
    std::vector<std::string> bugTexts;
    int32_t lastTimeout = 0;
    bool mallocFails = false;

    // ---- Files ----
    // pread and pwrite only note their counts and answer them (no bytes move; the buffer is not
    // touched), for counts no test can hold in memory.
    bool countOnly = false;
    std::vector<uint32_t> transferCounts;

    // ---- Client ----
    bool allocFails = false;
    int32_t setHostResult = 0;      // a failure leaves the client's host as it was
    int32_t setProxyResult = 0;     // likewise its proxy
    int32_t setAddressesResult = 0; // likewise the addresses of its name
    int32_t handOverResult = 0;
    int32_t loadResult = 0;
    int32_t statsResult = 0;
    int32_t tcpInfoResult = -1; // -1: answer the buffer length
    // The answer of vaultix_client_get_unverified_peer (a negative one is the call's failure) and
    // the record it fills when it answers 1.
    int32_t unverifiedPeerResult = 0;
    vaultix_unverified_peer unverifiedPeer{};
    int32_t wayFailureResult = 0;
    vaultix_way_failure wayFailure{};
    vaultix_space_usage usage{1000, 0, 10};
    int32_t sysinfoResult = 0;
    std::string lastSysinfo;
    std::vector<int32_t> operationsBegun;
    int operationsSucceeded = 0;

    // The clients made so far (the fake keeps them inspectable).
    struct Client {
        int refs = 1;
        qelt_process* process = nullptr;
        std::string host;
        std::string ident;
        std::string proxy;
        std::string proxyUser;
        std::string proxyPassword;
        bool proxySet = false;
        RenewHandOver handOver;
        std::vector<std::string> hosts; // every set_host in order
        // Every set_host_addresses in order: the host and port, the addresses and the failure's
        // words (a null one as "(null)").
        struct LookedUp {
            std::string hostPort;
            std::string addresses;
            std::string failure;
        };
        std::vector<LookedUp> lookedUp;
        std::vector<LoadedAuth> loads;
        bool released = false;
    };
    Client& ClientOf(vaultix_client* handle);
    vaultix_client* LastClient() const { return m_lastClient; }
    // Calls the client's renewal callback as the library would, inside the runtime.
    int32_t Renew(vaultix_client* handle, int32_t reason);

    // The time-outs set on the last directory record opened as a root.
    vs_dir_timeouts lastTimeouts{};
    vs_dir* lastRoot = nullptr;

    // Internals used by the table's functions.
    struct State;
    State& Internal() { return *m_state; }
    void Count(const std::string& operation);
    bool TakeFailure(const std::string& operation, vs_error* error, int32_t& rc);
    int m_openFiles = 0;
    int m_liveDirs = 0;
    int m_liveFinds = 0;
    int m_outsideContext = 0;
    vaultix_client* m_lastClient = nullptr;

private:
    std::unique_ptr<State> m_state;
    const Storage::Libraries* m_previous = nullptr;
};

} // namespace StorageFake
