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

bool SocketBytesMoved(int socket, uint64_t* moved) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (socket < 0 || getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    // Kernels older than the counters answer a shorter record.
    if (length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return false;
    *moved = info.tcpi_bytes_acked + info.tcpi_bytes_received;
    return true;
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
