/*
 * Frames log records and channel lists as datagrams, moves them over a loopback socket and acts on
 * what arrives. NetDeliver drives the receiving side: it decodes record packets for the manager's
 * Dispatch and answers list requests with SendChannelList through the socket it was given.
 * Encoders and decoders share fixed byte offsets, so a layout change has to be made on both sides
 * at once. Bind has to succeed before a UDPSocket can carry anything; until then receives give 0
 * and sends give false.
 */
#include "logging/udp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "logging/log_record.h"
#include "logging/names.h"
#include "logging/self_trace.h"
#include "logging/services.h"

namespace Logging {
namespace {

// Stores the low byte first whatever the host's byte order: 70 becomes the bytes 70, 0, 0, 0.
void PutU32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
void PutU64(uint8_t* at, uint64_t value) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t GetU32(const uint8_t* at) {
    // Each byte is widened to unsigned before its shift; as a promoted int, a top byte of 128 or
    // more would be shifted into the sign bit.
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}
uint64_t GetU64(const uint8_t* at) { return GetU32(at) | static_cast<uint64_t>(GetU32(at + 4)) << 32; }

bool HasNul(const uint8_t* begin, size_t size) { return std::memchr(begin, 0, size) != nullptr; }

} // namespace

// ---- UDPSocket ----------------------------------------------------------------------------------

UDPSocket::~UDPSocket() { Close(); }

void UDPSocket::Close() {
    // Resetting both fields makes a second call harmless, which matters because Bind and the
    // destructor both come through here.
    if (m_fd != -1) ::close(m_fd);
    m_fd = -1;
    m_port = 0;
}

uint16_t UDPSocket::Bind(uint16_t minPort, uint16_t maxPort) {
    Close();
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd == -1) return 0;
    // The upper bound is excluded: 5000 and 5003 try 5000, 5001 and 5002. Any bind error, not only
    // a port in use, moves on to the next port with the same descriptor.
    for (uint32_t port = minPort; port < maxPort; ++port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            m_port = static_cast<uint16_t>(port);
            return m_port;
        }
    }
    Close();
    return 0;
}

size_t UDPSocket::GetReceived(uint8_t* buffer, size_t capacity, sockaddr_in& sender) {
    if (m_fd == -1) return 0;
    socklen_t length = sizeof sender;
    for (;;) {
        // With MSG_TRUNC the result is the datagram's real length even when the buffer held less,
        // so the capacity check below can tell a cut datagram from a whole one.
        const ssize_t got =
            ::recvfrom(m_fd, buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&sender), &length);
        if (got < 0 && errno == EINTR) continue;
        // Covers both an empty queue, since the socket does not block, and a datagram of zero
        // bytes; callers see the same 0.
        if (got <= 0) return 0;
        // A datagram larger than the buffer counts as none.
        if (static_cast<size_t>(got) > capacity) return 0;
        if (length != sizeof sender || sender.sin_family != AF_INET) return 0;
        return static_cast<size_t>(got);
    }
}

bool UDPSocket::SendTo(const sockaddr_in& address, const void* data, size_t size) {
    if (m_fd == -1) return false;
    ssize_t sent;
    do {
        sent = ::sendto(m_fd, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                        sizeof address);
    } while (sent < 0 && errno == EINTR);
    // A full send buffer is a failure here too: only an interrupted call is repeated, and nothing
    // waits for room.
    return sent == static_cast<ssize_t>(size);
}

bool UDPSocket::SendToSelf(const void* data, size_t size) {
    sockaddr_in self{};
    // Port 0 means unbound, so there is no own address to send to.
    if (m_port == 0 || !MakeAddress("127.0.0.1", m_port, self)) return false;
    return SendTo(self, data, size);
}

bool MakeAddress(const std::string& server, uint16_t port, sockaddr_in& out) {
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    return ::inet_pton(AF_INET, server.c_str(), &out.sin_addr) == 1;
}

// ---- Record packets -----------------------------------------------------------------------------

std::vector<uint8_t> EncodeRecordPacket(const RecordPacket& packet) {
    const size_t m = packet.channel.size();
    // Besides refusing an oversized name, this keeps the subtraction in the next line from
    // wrapping below zero.
    if (m > kMaxRecordPacket - kRecordHeaderSize - 2) return {};
    // The name is kept whole and the message gives way: with a 3-byte channel name at most 16384 -
    // 68 - 2 - 3 = 16311 message bytes remain.
    const size_t n = std::min(packet.message.size(), kMaxRecordPacket - kRecordHeaderSize - 2 - m);
    const size_t total = kRecordHeaderSize + 2 + n + m;
    std::vector<uint8_t> out(total, 0);
    std::memcpy(out.data(), "NpSg", 4);
    PutU32(&out[4], static_cast<uint32_t>(total));
    PutU32(&out[8], packet.serial);
    PutU32(&out[12], static_cast<uint32_t>(packet.level));
    PutU32(&out[16], packet.module);
    PutU32(&out[20], packet.code);
    PutU64(&out[24], packet.threadId);
    // The two offsets are the message's end and the name's start, one NUL apart. Message "hi" and
    // channel "App" give 70 and 71 in a packet of 75 bytes; both NULs come from the zero-filled
    // vector.
    PutU32(&out[32], static_cast<uint32_t>(kRecordHeaderSize + n));
    PutU32(&out[36], static_cast<uint32_t>(kRecordHeaderSize + 1 + n));
    // One byte of the 28-byte field is left at zero, because the decoder rejects a time text
    // without a NUL.
    const size_t timeSize = std::min(packet.time.size(), kTimeTextSize - 1);
    if (timeSize != 0) std::memcpy(&out[40], packet.time.data(), timeSize);
    if (n != 0) std::memcpy(&out[kRecordHeaderSize], packet.message.data(), n);
    if (m != 0) std::memcpy(&out[kRecordHeaderSize + 1 + n], packet.channel.data(), m);
    return out;
}

size_t DecodeRecordPacket(const uint8_t* data, size_t size, RecordPacket& out) {
    if (size < kRecordHeaderSize || std::memcmp(data, "NpSg", 4) != 0) return 0;
    const uint32_t total = GetU32(data + 4);
    const uint32_t messageEnd = GetU32(data + 32);
    const uint32_t nameAt = GetU32(data + 36);
    // The smallest packet is 70 bytes: the header and two NULs. Bounding total by size first lets
    // the later checks measure against total alone.
    if (total < kRecordHeaderSize + 2 || total > size) return 0;
    // A message end below 68 would make the message length computed further down wrap around.
    if (messageEnd < kRecordHeaderSize || messageEnd >= total || nameAt >= total) return 0;
    // Time and channel are read as C strings, so each needs a NUL inside its own range or the read
    // would run past the packet. The message goes by length and may contain NULs.
    if (!HasNul(data + 40, kTimeTextSize) || !HasNul(data + nameAt, total - nameAt)) return 0;
    out.serial = GetU32(data + 8);
    out.level = static_cast<int32_t>(GetU32(data + 12));
    out.module = static_cast<uint16_t>(GetU32(data + 16));
    out.code = static_cast<uint16_t>(GetU32(data + 20));
    out.threadId = GetU64(data + 24);
    out.time = reinterpret_cast<const char*>(data + 40);
    out.message = std::string_view(reinterpret_cast<const char*>(data + kRecordHeaderSize),
                                   messageEnd - kRecordHeaderSize);
    out.channel = reinterpret_cast<const char*>(data + nameAt);
    return total;
}

std::vector<uint8_t> EncodeListRequest() {
    std::vector<uint8_t> out(8);
    std::memcpy(out.data(), "GpSg", 4);
    PutU32(&out[4], 8);
    return out;
}

// ---- Channel lists ------------------------------------------------------------------------------

std::unique_ptr<ChannelConfig> DeserializeChannelConfig(TypedReader& in) {
    uint32_t type = 0;
    ReadTypedDword(in, type);
    std::unique_ptr<ChannelConfig> config = MakeDefaultConfig(type);
    if (config == nullptr) return nullptr;
    // The configuration's own items begin again with the type id.
    config->Deserialize(in);
    return config;
}

void AppendChannelEntry(std::vector<uint8_t>& out, const std::string& name, uint32_t flags,
                        const ChannelConfig& config) {
    WriteTypedString(out, name);
    WriteTypedDword(out, flags);
    WriteTypedDword(out, config.GetType());
    config.Serialize(out);
}

bool ParseChannelList(const uint8_t* data, size_t size, std::vector<ChannelListEntry>& out) {
    if (size < 12) return false;
    const bool more = std::memcmp(data, "CpSg", 4) == 0;
    if (!more && std::memcmp(data, "LpSg", 4) != 0) return false;
    // The declared length can shorten the readable range but not extend it past the bytes
    // received.
    const size_t total = std::min<size_t>(size, GetU32(data + 4));
    if (total < 12) return more;
    const uint32_t count = GetU32(data + 8);
    TypedReader in(data + 12, total - 12);
    try {
        for (uint32_t i = 0; i < count; ++i) {
            ChannelListEntry entry;
            ReadTypedString(in, entry.name);
            ReadTypedDword(in, entry.flags);
            entry.config = DeserializeChannelConfig(in);
            // Reading cannot resume after an unknown type: its items have no known extent, so the
            // start of the next entry cannot be found.
            if (entry.config == nullptr) break;
            out.push_back(std::move(entry));
        }
    } catch (const TypedReadError&) {
        // The entries read so far are kept.
    }
    return more;
}

void SendChannelList(ChannelControl& manager, UDPSocket& socket, const sockaddr_in& sender) {
    std::vector<uint8_t> packet(12, 0);
    uint32_t count = 0;
    // Fills in the 12 bytes reserved at the front, which are known only once the entries are in,
    // then sends and starts an empty packet with the same reservation.
    auto close = [&](const char* magic) {
        std::memcpy(packet.data(), magic, 4);
        PutU32(&packet[4], static_cast<uint32_t>(packet.size()));
        PutU32(&packet[8], count);
        socket.SendTo(sender, packet.data(), packet.size());
        packet.assign(12, 0);
        count = 0;
    };
    const std::string defaultName = manager.GetDefaultChannel();
    for (const std::string& name : manager.GetChannelNames()) {
        std::unique_ptr<ChannelConfig> config;
        // A channel whose configuration cannot be cloned is left out and not counted, so the count
        // matches the entries written.
        if (manager.CloneChannelConfig(name.c_str(), config) != LOGGING_RC_NOERROR || config == nullptr)
            continue;
        AppendChannelEntry(packet, name, name == defaultName ? kEntryDefault : 0, *config);
        ++count;
        // Tested after an entry is appended, so entries are not split between packets and a packet
        // may end somewhat above the threshold.
        if (packet.size() >= kListPacketThreshold) close("CpSg");
    }
    // Sent even with a count of 0, since this magic is what tells the receiver that the list is
    // complete.
    close("LpSg");
}

// ---- Receiving ----------------------------------------------------------------------------------

size_t NetDeliver(ChannelControl& manager, UDPSocket& socket, const sockaddr_in& sender, const uint8_t* data,
                  size_t size) {
    size_t delivered = 0;
    size_t at = 0;
    // The subtraction cannot wrap: accepted lengths are at most remaining, and the fixed steps of
    // 4 and 1 are taken only while 4 bytes are left.
    while (size - at >= 4) {
        const uint8_t* here = data + at;
        const size_t remaining = size - at;
        if (std::memcmp(here, "NpSg", 4) == 0) {
            RecordPacket packet;
            const size_t length = DecodeRecordPacket(here, remaining, packet);
            if (length == 0) {
                SelfTraceFormat("NetDeliver: malformed record packet at %zu", at);
                // Steps over the magic only, because the packet's own length cannot be relied on;
                // a valid packet further along is still found.
                at += 4;
                continue;
            }
            if (IsPatternName(std::string_view(packet.channel))) {
                // A sender names one channel; a pattern would let it run an expression here.
                SelfTraceFormat("NetDeliver: record for a pattern refused");
            } else {
                LogRecord record = LogRecord::FromPacket(packet);
                manager.Dispatch(record);
                ++delivered;
            }
            // A refused pattern record is skipped whole as well, so its message text is not
            // scanned for packets.
            at += length;
            continue;
        }
        if (std::memcmp(here, "GpSg", 4) == 0) {
            // The length field is read only when all 8 bytes are present; a shorter rest becomes
            // length 0 and takes the malformed branch.
            const uint32_t length = remaining >= 8 ? GetU32(here + 4) : 0;
            if (length < 8 || length > remaining) {
                SelfTraceFormat("NetDeliver: malformed list request at %zu", at);
                at += 4;
                continue;
            }
            SendChannelList(manager, socket, sender);
            at += length;
            continue;
        }
        // Unknown bytes are passed one at a time, so packets need no alignment: after two stray
        // bytes a record is found at offset 2.
        ++at;
    }
    return delivered;
}

} // namespace Logging
