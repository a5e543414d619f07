// The RPC executor of the registration-server client: XML-RPC posted through an HTTP transport.
#pragma once

#include <memory>

#include "cloud/rpc_protocol.h"
#include "net/http/transport.h"

namespace Backup::Online {

class HttpRpcExecutor : public Vaultix::RpcExecutor {
public:
    // Takes a transport bound to the registration server (scheme, host, port, trust and proxy are
    // the transport's business).
    explicit HttpRpcExecutor(std::unique_ptr<Http::Transport> transport) : Transport(std::move(transport)) {}

    // Posts the request document to "/" and reads the answer. False when the answer is no
    // response document; when its HTTP status is 400 or more as well, throws 0x2720137 with the
    // status error as reason instead, so that the cause is kept. Transport failures pass through.
    bool Execute(const Vaultix::RpcRequestMessage& request, Vaultix::RpcResponseMessage& response) override;

private:
    std::unique_ptr<Http::Transport> Transport;
};

} // namespace Backup::Online
