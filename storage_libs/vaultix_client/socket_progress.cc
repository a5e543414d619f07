// Apart from client.cc: the kernel's tcp_info with its byte counters comes from <linux/tcp.h>,
// which does not go together with <netinet/tcp.h>.
#include "vaultix_client/socket_progress.h"

#include <cstddef>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vaultix {

bool SocketBytesMoved(int socket, uint64_t* moved) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (socket < 0 || getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    // Kernels older than the counters answer a shorter record.
    if (length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return false;
    *moved = info.tcpi_bytes_acked + info.tcpi_bytes_received;
    return true;
}

} // namespace vaultix
