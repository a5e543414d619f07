// The loopback UDP side of the library: the socket every gate, the listener and the internal
// socket use, and the datagrams they exchange.
//
//   "NpSg"  one record: header of 68 bytes, the message, NUL, the channel name, NUL
//   "GpSg"  asks the receiver for its channel list (8 bytes)
//   "CpSg"  a part of the channel list that more parts follow, "LpSg" the last part
//   "exit"  (5 bytes with the NUL) tells the worker to stop; only from the worker's own socket
//
// All integers are little-endian. Every socket binds 127.0.0.1 on the first free port of the
// family's range, so only processes of this machine take part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <vector>

#include "logging/channel_config.h"
#include "logging/log_record.h"

namespace Logging {

class ChannelControl;

inline constexpr size_t kMaxRecordPacket = 16384;
inline constexpr size_t kRecordHeaderSize = 68;
inline constexpr size_t kTimeTextSize = 28;
inline constexpr size_t kListPacketThreshold = 15360;
inline constexpr size_t kListenerBufferSize = 65536;
inline constexpr uint32_t kEntryDefault = 1;  // the receiver's default channel
inline constexpr uint32_t kEntryCatchAll = 2; // the receiver's catch-all channel (never named here)

// A non-blocking UDP socket on 127.0.0.1, closed on exec.
class UDPSocket {
public:
    UDPSocket() = default;
    ~UDPSocket();
    UDPSocket(const UDPSocket&) = delete;
    UDPSocket& operator=(const UDPSocket&) = delete;

    // Binds the first free port of [minPort, maxPort); the port, or 0 when none is free or no
    // socket can be made.
    uint16_t Bind(uint16_t minPort, uint16_t maxPort);
    uint16_t GetPort() const { return m_port; }
    int Descriptor() const { return m_fd; }
    // The wait entry of a receive: readable once a datagram has arrived (never for a closed socket).
    pollfd StartReceive() const { return {m_fd, POLLIN, 0}; }
    // The datagram that has arrived (does not wait): its size, 0 when none; the sender's address.
    size_t GetReceived(uint8_t* buffer, size_t capacity, sockaddr_in& sender);
    bool SendTo(const sockaddr_in& address, const void* data, size_t size);
    bool SendToSelf(const void* data, size_t size);
    void Close();

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// 127.0.0.1 (or `server`, dotted IPv4) at `port`; false when the text is no address.
bool MakeAddress(const std::string& server, uint16_t port, sockaddr_in& out);

// ---- Record packets -----------------------------------------------------------------------------

// The fields of one are a RecordPacket (log_record.h).

// The "NpSg" datagram; the message is cut so that the packet stays within 16384 bytes. Empty when
// the channel name alone would not fit.
std::vector<uint8_t> EncodeRecordPacket(const RecordPacket& packet);
// The length of the valid "NpSg" packet at the start of `data`, or 0 (then nothing is filled).
size_t DecodeRecordPacket(const uint8_t* data, size_t size, RecordPacket& out);

std::vector<uint8_t> EncodeListRequest();

// ---- Channel lists ------------------------------------------------------------------------------

struct ChannelListEntry {
    std::string name;
    uint32_t flags = 0;
    std::unique_ptr<ChannelConfig> config;
};

// A "dwrd" type id followed by the configuration of that kind; null for an id without a kind.
// Throws TypedReadError on damage.
std::unique_ptr<ChannelConfig> DeserializeChannelConfig(TypedReader& in);
// The entry's typed items: name, flags, type id, the configuration's own items.
void AppendChannelEntry(std::vector<uint8_t>& out, const std::string& name, uint32_t flags,
                        const ChannelConfig& config);
// Appends the entries of one "CpSg"/"LpSg" packet to `out` (a damaged entry ends the reading and
// keeps what was read). True when the packet says that more follow.
bool ParseChannelList(const uint8_t* data, size_t size, std::vector<ChannelListEntry>& out);
// Sends the manager's channels to `sender` as list packets: "CpSg" whenever a packet reaches 15360
// bytes, then one "LpSg" (possibly without entries).
void SendChannelList(ChannelControl& manager, UDPSocket& socket, const sockaddr_in& sender);

// ---- Receiving ----------------------------------------------------------------------------------

// Scans a datagram the listener received: valid record packets are dispatched, valid list
// requests answered through `socket` to `sender`; anything else is skipped as the protocol says.
// Answers the number of records dispatched.
size_t NetDeliver(ChannelControl& manager, UDPSocket& socket, const sockaddr_in& sender, const uint8_t* data,
                  size_t size);

} // namespace Logging
