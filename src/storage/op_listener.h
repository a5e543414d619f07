// The operation listener: tells the storage service when an operation begins and when it has
// succeeded, and sends a description of the system as JSON.
#pragma once

#include <cstdint>
#include <json/value.h>

#include "storage/libraries.h"

namespace Stats {

class OpListener {
public:
    virtual void BeginOperation1() = 0;
    virtual void BeginOperation2() = 0;
    virtual void BeginOperation257() = 0;
    virtual void BeginOperation258() = 0;
    virtual void BeginOperation259() = 0;
    virtual void BeginOperation260() = 0;
    virtual void OperationSucceeded() = 0;
    // Throws Common::Error 0x2032715 when the service refuses it.
    virtual void SysInfo(const Json::Value& value) = 0;
    virtual ~OpListener() = default;
};

} // namespace Stats

namespace Vaultix {

inline constexpr uint32_t kErrorSysInfo = 0x2032715;

class VaultixOpListener : public Stats::OpListener {
public:
    VaultixOpListener() = default;
    // Called once by the storage client that embeds it.
    void Init(qelt_process* process, vaultix_client* client);

    void BeginOperation1() override { DoBegin(1); }
    void BeginOperation2() override { DoBegin(2); }
    void BeginOperation257() override { DoBegin(0x101); }
    void BeginOperation258() override { DoBegin(0x102); }
    void BeginOperation259() override { DoBegin(0x103); }
    void BeginOperation260() override { DoBegin(0x104); }
    void OperationSucceeded() override { DoSucceeded(); }
    void SysInfo(const Json::Value& value) override { DoSysInfo(value); }

    bool Begun() const { return m_begun; }

private:
    void DoBegin(int32_t operation);
    void DoSucceeded();
    void DoSysInfo(const Json::Value& value);
    bool Ready(int32_t line);

    qelt_process* m_process = nullptr;
    vaultix_client* m_client = nullptr;
    bool m_begun = false;
};

} // namespace Vaultix
