// Apart from client.cc: the kernel's tcp_info with its byte counters comes from <linux/tcp.h>,
// which does not go together with <netinet/tcp.h>.
#include "vaultix_client/socket_progress.h"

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

bool SocketBytesMoved(int socket, uint64_t* moved, SentBytes* sent) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (socket < 0 || getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    // Kernels older than the counters answer a shorter record.
    if (length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return false;
    *moved = info.tcpi_bytes_acked + info.tcpi_bytes_received;
    if (sent != nullptr) {
        sent->acked = info.tcpi_bytes_acked;
        // Segments sent and not acknowledged. A peer whose window is closed gets window probes,
        // which are not counted: a server that stopped reading holds nothing unacknowledged.
        sent->unacked = info.tcpi_unacked > 0;
    }
    return true;
}

bool SocketSentBytes(int socket, SentBytes* sent) {
    uint64_t moved = 0;
    return SocketBytesMoved(socket, &moved, sent);
}

void UnackedClock::Look(int socket, Clock::time_point now, const SentBytes& sent) {
    if (socket != m_socket) {
        Ended(m_socket, now);
        m_socket = socket;
        m_acked = sent.acked;
        m_holding = sent.unacked;
        m_since = now;
        return;
    }
    if (sent.acked != m_acked || !m_holding) {
        // An acknowledgement came (or nothing waited for one): the wait, if any, starts now.
        m_acked = sent.acked;
        m_holding = sent.unacked;
        m_since = now;
        return;
    }
    m_holding = sent.unacked;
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

// The kernel's state of a closed TCP connection (TCP_CLOSE of <netinet/tcp.h>, which cannot be
// included here).
constexpr uint8_t kTcpClosed = 7;

bool SocketWasReset(int socket) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (socket < 0 || getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    if (length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return false;
    return info.tcpi_state == kTcpClosed && info.tcpi_bytes_received > 0;
}

} // namespace vaultix
