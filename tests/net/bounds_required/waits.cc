// Calls every blocking network call of the project once. Built with KESTRIN_LEFT_OUT naming one
// of them, that call is written without its bounds (the stop and the deadline), and the file must
// not compile; with KESTRIN_LEFT_OUT=none every call has its bounds and it must compile, so that
// the refusals are about the bounds alone. A form leaves out the bounds and nothing else (the
// arguments after them have defaults of their own), so that a default given to the bounds would
// let it compile.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <sys/socket.h>

#include "net/connect_loop.h"
#include "net/connection_method.h"
#include "net/proxy_pool.h"
#include "net/run_names.h"
#include "net/socket_address.h"
#include "net/staggered_connect.h"
#include "platform/socket.h"
#include "platform/wait.h"
#include "tool/reachability.h"

#define KESTRIN_NONE 0
#define KESTRIN_SEND 1
#define KESTRIN_RECEIVE 2
#define KESTRIN_CONNECT 3
#define KESTRIN_STAGGERED 4
#define KESTRIN_RESOLVE 5
#define KESTRIN_POOL_CONNECT 6
#define KESTRIN_POOL_SEARCH 7
#define KESTRIN_POOL_RESOLVE 8
#define KESTRIN_CONNECT_TO_HOST 9
#define KESTRIN_CONNECT_TO_ADDRESS 10
#define KESTRIN_CONNECT_FIRST 11
#define KESTRIN_CONNECT_EACH 12
#define KESTRIN_CHECK_SERVERS 13

#define KESTRIN_FORM(name) (KESTRIN_LEFT_OUT == KESTRIN_##name)

void EveryWait(Platform::SocketHandle s, const sockaddr* address, socklen_t length) {
    const Platform::WaitBounds bounds(Platform::NeverSignalled(), Platform::Deadline::After(1));
    const Platform::PollableEvent& interrupt = Platform::NeverSignalled();
    char byte = 0;
    iovec buffer{&byte, 1};
#if KESTRIN_FORM(SEND)
    Platform::SendAll(s, &buffer, 1, interrupt);
#else
    Platform::SendAll(s, &buffer, 1, interrupt, bounds);
#endif
#if KESTRIN_FORM(RECEIVE)
    Platform::ReceiveSome(s, &buffer, 1, true, interrupt);
#else
    Platform::ReceiveSome(s, &buffer, 1, true, interrupt, bounds);
#endif
#if KESTRIN_FORM(CONNECT)
    Platform::ConnectWithin(s, address, length);
#else
    Platform::ConnectWithin(s, address, length, bounds);
#endif
    Network::SocketAddressList list;
    [[maybe_unused]] std::size_t winner = 0;
#if KESTRIN_FORM(STAGGERED)
    Network::ConnectStaggered(list);
#else
    Network::ConnectStaggered(list, bounds, &winner);
#endif
#if KESTRIN_FORM(RESOLVE)
    Network::ResolveHost(list, "localhost", 0, SOCK_STREAM, 0, 443);
#else
    Network::ResolveHost(list, "localhost", 0, SOCK_STREAM, 0, 443, bounds);
#endif
    Network::ProxyAddressPool pool("proxy.example", 3128, list);
    Network::RunNames names;
#if KESTRIN_FORM(POOL_CONNECT)
    pool.Connect();
#else
    pool.Connect(bounds);
#endif
#if KESTRIN_FORM(POOL_SEARCH)
    pool.FindPreferred();
#else
    pool.FindPreferred(bounds);
#endif
#if KESTRIN_FORM(POOL_RESOLVE)
    names.ProxyPool({"proxy.example", 3128});
#else
    names.ProxyPool({"proxy.example", 3128}, bounds);
#endif
    // The connection methods and the tool's reachability checks above them.
    std::unique_ptr<Network::InterruptibleSocket> socket;
    Network::ConnectionEstablishmentMethod& method = Network::DefaultConnectionMethod();
    const Network::SocketAddress target;
#if KESTRIN_FORM(CONNECT_TO_HOST)
    method.ConnectTo("localhost", 443, socket);
#else
    method.ConnectTo("localhost", 443, bounds, socket);
#endif
#if KESTRIN_FORM(CONNECT_TO_ADDRESS)
    method.ConnectTo(target, socket);
#else
    method.ConnectTo(target, bounds, socket);
#endif
#if KESTRIN_FORM(CONNECT_FIRST)
    Network::ConnectFirstAddress(list);
#else
    Network::ConnectFirstAddress(list, bounds);
#endif
#if KESTRIN_FORM(CONNECT_EACH)
    Network::ConnectEach(list, 1000);
#else
    Network::ConnectEach(list, 1000, bounds);
#endif
    const Network::ProxySettings proxy;
    Tool::ReachabilityResults results;
#if KESTRIN_FORM(CHECK_SERVERS)
    Tool::CheckConnectionToStorageServers({}, proxy, names, results);
#else
    Tool::CheckConnectionToStorageServers({}, proxy, names, results, bounds);
#endif
}
