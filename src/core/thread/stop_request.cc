#include "core/thread/stop_request.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Common {

namespace {

std::atomic<bool> g_stopRequested{false};
// The descriptor once made, for the fork handler (which must not wait for its first making).
std::atomic<int> g_descriptor{-1};

void MakeReadable(int fd) noexcept {
    // A counter that is full is readable already (the descriptor does not block).
    const uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

int MakeDescriptor() noexcept;

// Never closed: a wait of another thread may still poll it while the process ends.
int Descriptor() noexcept {
    static const int fd = MakeDescriptor();
    return fd;
}

// A child made by fork gets a descriptor of its own under the same number, readable as its flag
// says: the inherited one is the parent's, which a stop of the child would wake (and the parent's
// reset drain) otherwise.
void RenewInChild() noexcept {
    const int fd = g_descriptor.load();
    if (fd < 0) return;
    const int fresh = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fresh < 0) return;
    ::dup3(fresh, fd, O_CLOEXEC);
    ::close(fresh);
    if (g_stopRequested.load()) MakeReadable(fd);
}

int MakeDescriptor() noexcept {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return fd;
    g_descriptor.store(fd);
    ::pthread_atfork(nullptr, nullptr, &RenewInChild);
    return fd;
}

} // namespace

bool RequestStop() noexcept {
    const int fd = Descriptor();
    const bool first = !g_stopRequested.exchange(true);
    if (fd >= 0) MakeReadable(fd);
    return first;
}

bool IsStopRequested() noexcept { return g_stopRequested.load(); }

int StopRequestDescriptor() noexcept { return Descriptor(); }

Error StopRequestedError(const TraceLocation& location) {
    return Error(location, kErrorStopRequested, "The operation was interrupted: the run is stopping.");
}

namespace Testing {
void ResetStopRequest() noexcept {
    g_stopRequested.store(false);
    const int fd = Descriptor();
    uint64_t count = 0;
    if (fd >= 0) (void)!::read(fd, &count, sizeof count);
}
} // namespace Testing

} // namespace Common
