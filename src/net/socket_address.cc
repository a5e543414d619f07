#include "net/socket_address.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <new>

#include "core/types.h"
#include "net/host_port.h"
#include "platform/descriptor_refusals.h"
#include "platform/platform_thread.h"

namespace Network {

namespace {
std::atomic<ResolverFunction> g_resolver{&::getaddrinfo};
std::atomic<void (*)()> g_afterAnswer{nullptr};
} // namespace

namespace Details {

// One lookup, shared by the caller and the thread that runs it: whichever lets go last frees it.
// A caller that leaves on a stop or its deadline abandons the thread, which frees the lookup and
// its answer once the resolver returns.
struct Lookup : Common::NonCopyable {
    std::string Host;
    std::string Service;
    bool HasService = false;
    addrinfo Hints{};
    bool UseHints = false;
    ResolverFunction Resolve = nullptr;
    // Signalled once the resolver has returned: its flag publishes the answer to the caller.
    Platform::PollableEvent Done;
    int Result = EAI_SYSTEM;
    // With Result EAI_SYSTEM from the resolver's run, the system's error (errno); 0 else.
    int SystemError = 0;
    addrinfo* Results = nullptr;
    // The thread that runs the lookup, while no waiter has joined it or let it go. A waiter that
    // sees the answer joins it (it has only to let go of the lookup and end): a run that ends on
    // the answer at once leaves no thread of a finished lookup behind. One that leaves before the
    // answer lets it go on alone.
    Platform::ThreadHandle Thread = 0;
    std::atomic<bool> ThreadHeld{false};

    ~Lookup() override {
        if (Results != nullptr) ::freeaddrinfo(Results);
    }

    void Run() {
        addrinfo* results = nullptr;
        errno = 0;
        Result = Resolve(Host.c_str(), HasService ? Service.c_str() : nullptr, UseHints ? &Hints : nullptr,
                         &results);
        // A resolver refused a descriptor (for the hosts file, or its socket) answers as for a
        // name that does not exist: its errno tells, and the answer is the system's error.
        if (Result != 0 && (errno == EMFILE || errno == ENFILE)) {
            SystemError = errno;
            Result = EAI_SYSTEM;
            Platform::NoteDescriptorRefusal(SystemError);
        }
        if (Result == 0) Results = results;
        Done.Signal();
    }

    // Joins the thread once the answer is there (by the first waiter that sees it).
    void JoinIfAnswered() {
        if (Done.IsSignalled() && ThreadHeld.exchange(false)) Platform::JoinThread(Thread);
    }

    // The last owner's way out: joins a thread that has answered, lets one still asking go on.
    void LetGo() {
        if (!ThreadHeld.exchange(false)) return;
        if (Done.IsSignalled())
            Platform::JoinThread(Thread);
        else
            Platform::DetachThread(Thread);
    }
};

} // namespace Details

namespace {

using Details::Lookup;

// Starts the lookup on a thread of its own; without a thread (the system refused one) it runs on
// the calling thread, as a plain blocking lookup. An event without a descriptor (the process out
// of them) is waited for all the same (Platform::WaitForEvent): the lookup's waiters keep their
// bounds.
void StartLookup(const std::shared_ptr<Lookup>& lookup) {
    // The thread holds the lookup for as long as it runs. Named, so that a thread a stopped run
    // leaves behind is known for what it is, and named before this call returns: a run that
    // stops now may end before the thread has run at all.
    auto* held = new (std::nothrow) std::shared_ptr<Lookup>(lookup);
    if (held == nullptr) {
        lookup->Run();
        return;
    }
    const auto run = [](void* self) {
        {
            const std::unique_ptr<std::shared_ptr<Lookup>> owned(static_cast<std::shared_ptr<Lookup>*>(self));
            (*owned)->Run();
        }
        if (const auto hook = g_afterAnswer.load()) hook();
    };
    // Set before the thread can be joined: a waiter joins only once the thread has answered.
    lookup->ThreadHeld = true;
    if (Platform::StartNamedJoinableThread(run, held, kLookupThreadName, lookup->Thread) != 0) {
        lookup->ThreadHeld = false;
        delete held;
        lookup->Run();
    }
}

// Waits for a started lookup within the bounds; true when it finished (its thread then joined).
bool WaitLookup(Lookup& lookup, const Platform::WaitBounds& bounds) {
    if (!lookup.Done.IsSignalled()) {
        const Platform::WaitResult result = Platform::WaitForEvent(lookup.Done, bounds);
        // The flag first: a lookup that finished as the bounds ended still counts.
        if (!lookup.Done.IsSignalled() && result != Platform::WaitResult::Ready) return false;
    }
    lookup.JoinIfAnswered();
    return true;
}

// Runs the lookup on a thread of its own and waits for it within the bounds, whichever ends
// first; true when the lookup finished.
bool RunLookup(const std::shared_ptr<Lookup>& lookup, const Platform::WaitBounds& bounds) {
    if (bounds.Stopped()) return false; // no thread started for a lookup nobody waits for
    StartLookup(lookup);
    const bool answered = WaitLookup(*lookup, bounds);
    lookup->LetGo();
    return answered;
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

void SocketAddress::SetPort(uint16_t port) {
    if (Family() == AF_INET && m_length >= sizeof(sockaddr_in))
        reinterpret_cast<sockaddr_in*>(m_bytes)->sin_port = htons(port);
    else if (Family() == AF_INET6 && m_length >= sizeof(sockaddr_in6))
        reinterpret_cast<sockaddr_in6*>(m_bytes)->sin6_port = htons(port);
}

bool InitSocketLibrary() {
    // Nothing to start on this platform; SIGPIPE is avoided per call (MSG_NOSIGNAL).
    return true;
}

Platform::SocketHandle CreateTcpSocketHandle(int family, int type, int protocol) {
    if (!InitSocketLibrary()) return Platform::kInvalidSocket;
    return Platform::CreateSocket(family, type, protocol);
}

bool HasRouteTo(const SocketAddress& address) {
    if (address.IsEmpty()) return false;
    const Platform::SocketHandle s = Platform::CreateSocket(address.Family(), SOCK_DGRAM, 0);
    if (s == Platform::kInvalidSocket) return false;
    const int result = Platform::StartConnect(s, address.Data(), address.Length());
    Platform::CloseSocket(s);
    return result == 0;
}

bool ResolveHost(SocketAddressList& list, const char* host, int family, int socketType, int protocol,
                 uint16_t port, const Platform::WaitBounds& bounds) {
    list.clear();
    if (host == nullptr || *host == '\0' || !InitSocketLibrary()) return false;
    addrinfo hints{};
    const bool useHints = family != 0 || socketType != 0 || protocol != 0;
    if (useHints) {
        hints.ai_family = family;
        hints.ai_socktype = socketType;
        hints.ai_protocol = protocol;
    }
    if (bounds.Stopped()) return false;
    auto lookup = std::make_shared<Lookup>();
    lookup->Host = ResolverHost(host);
    lookup->HasService = port != 0;
    if (port != 0) lookup->Service = std::to_string(port);
    lookup->UseHints = useHints;
    lookup->Hints = hints;
    lookup->Resolve = g_resolver.load();
    if (!RunLookup(lookup, bounds) || lookup->Result != 0) return false;
    for (const addrinfo* r = lookup->Results; r != nullptr; r = r->ai_next) {
        if (r->ai_addrlen <= SocketAddress::kCapacity) list.emplace_back(r->ai_addr, r->ai_addrlen);
    }
    return !list.empty();
}

NameLookup::NameLookup(const std::string& host) : m_lookup(std::make_shared<Lookup>()) {
    m_lookup->Host = ResolverHost(host);
    m_lookup->UseHints = true;
    m_lookup->Hints.ai_family = AF_UNSPEC;
    m_lookup->Hints.ai_socktype = SOCK_STREAM;
    m_lookup->Resolve = g_resolver.load();
    StartLookup(m_lookup);
}

NameLookup::~NameLookup() { m_lookup->LetGo(); }

bool NameLookup::Wait(const Platform::WaitBounds& bounds) const {
    if (m_lookup->Done.IsSignalled()) {
        m_lookup->JoinIfAnswered();
        return true;
    }
    if (bounds.Stopped()) return false;
    return WaitLookup(*m_lookup, bounds);
}

int NameLookup::Result() const { return m_lookup->Done.IsSignalled() ? m_lookup->Result : EAI_SYSTEM; }

int NameLookup::SystemError() const { return m_lookup->Done.IsSignalled() ? m_lookup->SystemError : 0; }

SocketAddressList NameLookup::Addresses(uint16_t port) const {
    SocketAddressList list;
    if (!m_lookup->Done.IsSignalled()) return list;
    for (const addrinfo* r = m_lookup->Results; r != nullptr; r = r->ai_next) {
        if (r->ai_addrlen > SocketAddress::kCapacity) continue;
        list.emplace_back(r->ai_addr, r->ai_addrlen);
        list.back().SetPort(port);
    }
    return list;
}

namespace Testing {
ResolverFunction SetResolverFunction(ResolverFunction function) {
    return g_resolver.exchange(function != nullptr ? function : &::getaddrinfo);
}

void SetAfterAnswerHook(void (*hook)()) { g_afterAnswer = hook; }
} // namespace Testing

} // namespace Network
