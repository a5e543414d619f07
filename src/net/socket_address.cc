#include "net/socket_address.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "core/thread/stop_request.h"
#include "core/types.h"

namespace Network {

namespace {

std::atomic<ResolverFunction> g_resolver{&::getaddrinfo};

// One lookup, shared by the caller and the thread that runs it: whichever lets go last frees it.
// A caller that leaves on a stop abandons the thread, which frees the lookup, its answer and its
// descriptor once the resolver returns.
struct Lookup : Common::NonCopyable {
    std::string Host;
    std::string Service;
    bool HasService = false;
    addrinfo Hints{};
    bool UseHints = false;
    ResolverFunction Resolve = nullptr;
    // Readable once the resolver has returned (an eventfd, never read), and the flag that
    // publishes its answer to the caller.
    int Done = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::atomic<bool> Finished{false};
    int Result = EAI_SYSTEM;
    addrinfo* Results = nullptr;

    ~Lookup() override {
        if (Results != nullptr) ::freeaddrinfo(Results);
        if (Done >= 0) ::close(Done);
    }

    void Run() {
        addrinfo* results = nullptr;
        Result = Resolve(Host.c_str(), HasService ? Service.c_str() : nullptr, UseHints ? &Hints : nullptr,
                         &results);
        if (Result == 0) Results = results;
        Finished.store(true, std::memory_order_release);
        const uint64_t one = 1;
        while (::write(Done, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
};

// Runs the lookup on a thread of its own and waits for it or for a stop, whichever comes first;
// true when the lookup finished. Without a thread (the system refused one) the lookup runs on the
// calling thread, as a plain blocking lookup.
bool RunLookup(const std::shared_ptr<Lookup>& lookup) {
    if (Common::IsStopRequested()) return false; // no thread started for a lookup nobody waits for
    if (lookup->Done < 0) {
        lookup->Run();
        return true;
    }
    try {
        std::thread([lookup] {
            // Named, so that a thread a stopped run leaves behind is known for what it is.
            ::pthread_setname_np(::pthread_self(), kLookupThreadName);
            lookup->Run();
        }).detach();
    } catch (const std::system_error&) {
        lookup->Run();
        return true;
    }
    const int stop = Common::StopRequestDescriptor();
    // A descriptor of -1 is skipped by poll.
    pollfd waits[2] = {{lookup->Done, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
        if (lookup->Finished.load(std::memory_order_acquire)) return true;
        if (Common::IsStopRequested()) return false;
        if (::poll(waits, 2, -1) < 0 && errno != EINTR && errno != EAGAIN && errno != ENOMEM)
            return false; // cannot wait (EINVAL, EFAULT): never happens with these arguments
    }
}

} // namespace

SocketAddress::SocketAddress(const void* data, uint32_t length) {
    if (data == nullptr || length > kCapacity) return;
    std::memcpy(m_bytes, data, length);
    m_length = length;
}

int SocketAddress::Family() const { return m_length >= sizeof(sa_family_t) ? Data()->sa_family : AF_UNSPEC; }

bool SocketAddress::ToString(char* buffer, uint32_t size, bool nameWanted) const {
    if (buffer == nullptr || size == 0) return false;
    buffer[0] = '\0';
    if (!InitSocketLibrary() || IsEmpty()) return false;
    const int rc = ::getnameinfo(Data(), m_length, buffer, size, nullptr, 0, nameWanted ? 0 : NI_NUMERICHOST);
    if (rc != 0) {
        buffer[0] = '\0';
        return false;
    }
    return true;
}

std::string SocketAddress::ToNumericString() const {
    char text[128];
    return ToString(text, sizeof text, false) ? std::string(text) : std::string();
}

uint16_t SocketAddress::GetPort() const {
    if (m_length < 16) return 0;
    if (Family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(m_bytes)->sin_port);
    if (Family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(m_bytes)->sin6_port);
    return 0;
}

bool InitSocketLibrary() {
    // Nothing to start on this platform; SIGPIPE is avoided per call (MSG_NOSIGNAL).
    return true;
}

Platform::SocketHandle CreateTcpSocketHandle(int family, int type, int protocol) {
    if (!InitSocketLibrary()) return Platform::kInvalidSocket;
    return Platform::CreateSocket(family, type, protocol);
}

bool ResolveHost(SocketAddressList& list, const char* host, int family, int socketType, int protocol,
                 uint16_t port) {
    list.clear();
    if (host == nullptr || *host == '\0' || !InitSocketLibrary()) return false;
    addrinfo hints{};
    const bool useHints = family != 0 || socketType != 0 || protocol != 0;
    if (useHints) {
        hints.ai_family = family;
        hints.ai_socktype = socketType;
        hints.ai_protocol = protocol;
    }
    if (Common::IsStopRequested()) return false;
    auto lookup = std::make_shared<Lookup>();
    lookup->Host = host;
    lookup->HasService = port != 0;
    if (port != 0) lookup->Service = std::to_string(port);
    lookup->UseHints = useHints;
    lookup->Hints = hints;
    lookup->Resolve = g_resolver.load();
    if (!RunLookup(lookup) || lookup->Result != 0) return false;
    for (const addrinfo* r = lookup->Results; r != nullptr; r = r->ai_next) {
        if (r->ai_addrlen <= SocketAddress::kCapacity) list.emplace_back(r->ai_addr, r->ai_addrlen);
    }
    return !list.empty();
}

namespace Testing {
ResolverFunction SetResolverFunction(ResolverFunction function) {
    return g_resolver.exchange(function != nullptr ? function : &::getaddrinfo);
}
} // namespace Testing

} // namespace Network
