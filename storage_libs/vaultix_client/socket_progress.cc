// Apart from client.cc: the kernel's tcp_info with its byte counters comes from <linux/tcp.h>,
// which does not go together with <netinet/tcp.h>.
#include "vaultix_client/socket_progress.h"

#include <algorithm>
#include <cstddef>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vaultix {

bool ParseStallSeconds(const char* text, int32_t* seconds) {
    *seconds = kDefaultStallSeconds;
    if (text == nullptr) return true;
    int64_t value = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9' && value <= kMaxStallSeconds; ++p) value = value * 10 + (*p - '0');
    if (p == text || *p != '\0' || value < 1 || value > kMaxStallSeconds) return false;
    *seconds = static_cast<int32_t>(value);
    return true;
}

// Whether the record of `length` bytes holds `field`: kernels older than a field answer a shorter
// record.
#define VAULTIX_TCP_INFO_HAS(length, field) ((length) >= offsetof(tcp_info, field) + sizeof(tcp_info::field))

bool SocketBytes(int socket, ConnectionBytes* bytes) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (socket < 0 || getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    if (!VAULTIX_TCP_INFO_HAS(length, tcpi_bytes_received)) return false;
    bytes->acked = info.tcpi_bytes_acked;
    // Segments sent and not acknowledged, or bytes that never left the send queue, while the peer's
    // window is open. A filter on the output side drops what the kernel sends: the kernel counts
    // those bytes as not sent, probes the peer again and again and keeps them queued. A peer that
    // stopped reading closes its window: what waits then is held up by the peer, not by the path.
    // Without the window in the record (older kernels) only the bytes sent and not acknowledged
    // count.
    if (VAULTIX_TCP_INFO_HAS(length, tcpi_snd_wnd)) {
        bytes->held = info.tcpi_snd_wnd > 0 && (info.tcpi_unacked > 0 || info.tcpi_notsent_bytes > 0);
    } else {
        bytes->held = info.tcpi_unacked > 0;
    }
    return true;
}

void UnackedClock::Look(int socket, Clock::time_point now, const ConnectionBytes& bytes) {
    if (socket != m_socket) {
        Ended(m_socket, now);
        m_socket = socket;
        m_acked = bytes.acked;
        m_holding = bytes.held;
        m_since = now;
        return;
    }
    // Only an acknowledgement ends the wait: bytes coming down meanwhile say nothing of those that
    // went up.
    if (bytes.acked != m_acked || !m_holding) {
        // An acknowledgement came (or nothing waited for one): the wait, if any, starts now.
        m_acked = bytes.acked;
        m_holding = bytes.held;
        m_since = now;
        return;
    }
    m_holding = bytes.held;
}

void UnackedClock::Ended(int socket, Clock::time_point now) {
    if (socket != m_socket || socket < 0) return;
    if (m_holding && now > m_since) m_carried += now - m_since;
    m_socket = -1;
    m_holding = false;
}

UnackedClock::Clock::duration UnackedClock::Stuck(Clock::time_point now) const {
    if (!m_holding) return Clock::duration::zero();
    return m_carried + (now > m_since ? now - m_since : Clock::duration::zero());
}

void UnackedClock::Reset() {
    m_carried = Clock::duration::zero();
    m_holding = false;
    m_since = Clock::time_point{};
    m_socket = -1;
}

void MoveClock::Started(Clock::time_point now) {
    m_on_wire = true;
    m_since = now;
}

void MoveClock::Stopped(Clock::time_point now) {
    if (!m_on_wire) return;
    if (now > m_since) m_carried += now - m_since;
    m_on_wire = false;
}

void MoveClock::Look(int socket, Clock::time_point now, const ConnectionBytes& bytes) {
    if (socket != m_socket) {
        // A connection's first look: what it moved so far (its handshake) is no progress.
        m_socket = socket;
        m_base = bytes.acked;
        m_last = bytes.acked;
        return;
    }
    m_last = bytes.acked;
    // A count that went back belongs to another connection on the same descriptor, whose end was
    // not seen: counted from here.
    if (bytes.acked < m_base) {
        m_base = bytes.acked;
        return;
    }
    const uint64_t acked = bytes.acked - m_base;
    if (acked > m_most_acked) {
        m_most_acked = acked;
        m_carried = Clock::duration::zero();
        m_since = now;
        m_taken = true;
    }
}

void MoveClock::Moved(Clock::time_point now) {
    m_carried = Clock::duration::zero();
    m_since = now;
    m_taken = false;
}

void MoveClock::Ended(int socket) {
    if (socket == m_socket) m_socket = -1;
}

MoveClock::Clock::duration MoveClock::Still(Clock::time_point now) const {
    if (!m_on_wire) return m_carried;
    return m_carried + (now > m_since ? now - m_since : Clock::duration::zero());
}

void MoveClock::Reset() {
    m_base = m_last;
    m_most_acked = 0;
    m_taken = false;
    m_carried = Clock::duration::zero();
}

StallCause NamedCause(std::chrono::steady_clock::duration held, bool through_proxy, bool taken) {
    if (held > std::chrono::steady_clock::duration::zero()) return StallCause::kPathHeld;
    if (through_proxy && taken) return StallCause::kBehindProxy;
    return StallCause::kNoMove;
}

std::string StallText(StallCause cause, int32_t seconds) {
    const std::string time = std::to_string(seconds) + " s";
    switch (cause) {
    case StallCause::kPathHeld:
        return "the bytes sent were not acknowledged for " + time +
               " (the path loses large packets or is cut)";
    case StallCause::kBehindProxy:
        return "the proxy took the bytes sent and nothing came back for " + time +
               " (the path behind the proxy loses large packets or is cut, or the server does not answer)";
    case StallCause::kNoMove: break;
    }
    return "no byte moved for " + time;
}

// The kernel's state of a closed TCP connection (TCP_CLOSE of <netinet/tcp.h>, which cannot be
// included here).
constexpr uint8_t kTcpClosed = 7;

bool SocketWasReset(int socket) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (socket < 0 || getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    if (!VAULTIX_TCP_INFO_HAS(length, tcpi_bytes_received)) return false;
    return info.tcpi_state == kTcpClosed && info.tcpi_bytes_received > 0;
}

void AckedBytes::Look(int socket, uint64_t acked) {
    if (socket != m_socket || acked < m_last) {
        m_done += m_last - m_base;
        m_socket = socket;
        m_base = acked;
    }
    m_last = acked;
}

std::chrono::steady_clock::time_point BoundEnd(std::chrono::steady_clock::time_point now,
                                               std::chrono::milliseconds bound_left, int32_t stall_seconds) {
    return now + bound_left + std::chrono::seconds(stall_seconds);
}

uint32_t ReadPieces::Next(uint64_t left) const {
    return static_cast<uint32_t>(std::min<uint64_t>(left, m_next));
}

void ReadPieces::Moved(uint64_t got, Clock::duration took) {
    if (got < kLeast) return;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    const uint64_t ahead = static_cast<uint64_t>(std::chrono::microseconds(kAhead).count());
    // got × kAhead ÷ took, without an overflow: got is at most a few GiB, kAhead a few million µs.
    const uint64_t size = micros <= 0 ? kMost : got * ahead / static_cast<uint64_t>(micros);
    m_next = static_cast<uint32_t>(std::clamp<uint64_t>(size, kLeast, kMost));
}

std::string TooSlowText(const std::string& transfer, uint64_t moved, std::chrono::milliseconds took) {
    return transfer + " moved " + std::to_string(moved) + " byte" + (moved == 1 ? "" : "s") + " in " +
           std::to_string(took.count() / 1000) + " s";
}

} // namespace vaultix
