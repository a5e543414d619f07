/*
 * Carries one XML-RPC call over HTTP: the request is serialized into the body, posted, and the
 * reply body parsed into the caller's response.
 */
#include "cloud/http_rpc_executor.h"

#include "cloud/cloud_text.h"
#include "cloud/reg_server_errors.h"
#include "cloud/xml_rpc_conversion.h"
#include "net/http/http_errors.h"

namespace Backup::Online {

bool HttpRpcExecutor::Execute(const Vaultix::RpcRequestMessage& request,
                              Vaultix::RpcResponseMessage& response) {
    Http::TransportRequest post;
    post.Path = "/";
    post.Headers["Content-Type"] = "text/xml";
    // The calls carry the account's cipher, which obtains certificates for it.
    post.SecretBody = true;
    {
        // The inner block ends the serializer's life before the body it writes to is posted.
        XmlRequestSerializer serializer(post.Body);
        WriteRequest(serializer, request);
    }
    const Http::TransportResult result = Transport->Post(post);
    BlobInputStream input(result.Body);
    // The document is tried before the HTTP status, so a readable response counts even under a
    // status of 400 or more.
    if (ReadResponse(input, response)) return true;
    if (result.ResponseCode >= 400) {
        Common::Error error = Vaultix::RegServer::MakeUnexpectedFormatError(
            TRACE_LOCATION, CloudText::NarrowBytes(request.GetMethodName()));
        error.AddReason(Http::CreateErrorForResult(post.Path, result));
        throw error;
    }
    return false;
}

} // namespace Backup::Online
