// The "gate" channel kind: every record becomes one datagram to a receiving process of this
// machine, whose worker dispatches it to its own channel of the same name (or its default
// channel). With the filter on, the gate first asks the receiver for its channel list and sends
// only what the receiver's channel would accept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "logging/backend.h"
#include "logging/udp.h"

namespace Logging {

class ChannelControl;

class GateBackend : public BaseBackend<GateConfig> {
public:
    // Budget for the channel list after a request, in milliseconds.
    static constexpr uint32_t kListWaitMs = 5000;

    // The manager's `channels` tell which channel is its default one.
    GateBackend(ChannelControl& channels, uint16_t minPort, uint16_t maxPort);

    uint32_t Open(const char* channel) override;
    void Write(LogRecord& record) override;
    bool IsFiltered(const LogRecord& record) override;
    void RegisterProperties() override;

    // Fetches the receiver's list when a request is pending (waits up to kListWaitMs).
    void RequestChannelList();
    const ChannelListEntry* FindRemoteConfig(const std::string& name) const;
    bool PassesRemoteFilter(LogRecord& record);
    const std::vector<ChannelListEntry>& RemoteChannels() const { return m_remote; }
    uint16_t LocalPort() const { return m_socket.GetPort(); }
    // Sets how long RequestChannelList waits (tests).
    void SetListWaitForTesting(uint32_t ms) { m_listWaitMs = ms; }

private:
    ChannelControl& m_channels;
    uint32_t m_serial = 0;
    uint32_t m_minPort;
    uint32_t m_maxPort;
    UDPSocket m_socket;
    sockaddr_in m_target{};
    bool m_requestPending = false;
    std::vector<ChannelListEntry> m_remote;
    uint32_t m_listWaitMs = kListWaitMs;
};

} // namespace Logging
