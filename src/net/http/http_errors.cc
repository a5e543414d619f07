/*
 * Builds the errors that HTTP callers see from four kinds of raw failure: a status answer, a
 * libcurl result, the OpenSSL error queue, and what was learned about a proxy or a certificate on
 * the way. CreateErrorForResult feeds CreateError, which takes its code and message from the
 * status table. MakeTransferError hangs the libcurl result under the transfer error as its reason,
 * and TransportFailureOf later reads that same reason back to classify the failure.
 * AddProxyChallengeSchemes gathers the schemes over one or more calls before MakeProxySchemesError
 * judges the list. The builders that format catalogue text themselves turn std::bad_alloc into an
 * out-of-memory error value.
 */
#include "net/http/http_errors.h"

#include <algorithm>
#include <cctype>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "core/catalogue.h"
#include "core/cmdline/secret_mask.h"
#include "core/printable_text.h"
#include "core/strings.h"
#include "core/text_conversion.h"
#include "messages/message_keys.h"
#include "net/proxy.h"

namespace Http {
namespace {

// The most sign-in schemes of a proxy's answer kept, and the longest name shown.
constexpr std::size_t kMostProxySchemes = 8;
constexpr std::size_t kLongestSchemeShown = 32;

// The sizes are compared first because std::equal takes no end for b and would read past a shorter
// one. The casts to unsigned char are needed since std::tolower is undefined for negative values,
// which a plain char above 0x7F may have.
bool SameNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Whether OpenSSL's verification result says that the chain leads to no CA this machine trusts
// (a CA of its own, as a device that inspects TLS shows), rather than that the certificate is bad
// (expired, for another name).
bool IssuerUnknown(int64_t verifyResult) {
    // Only the results about a missing or self-signed issuer count. An expired certificate falls
    // to the default, and so does -1, the value that stands for a refusal that was not OpenSSL's.
    switch (verifyResult) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return true;
    default: return false;
    }
}

// A row holds the key of its message and not the text, so the text is looked up in the catalogue
// each time a status is turned into an error.
struct StatusRow {
    int32_t Status;
    uint32_t Code;
    Common::MessageKey Message;
};

// Exact matches; any other status is 0x2470013.
const StatusRow kStatusTable[] = {
    {400, kErrorBadRequest, Msg::HttpStatus400},
    {401, kErrorUnauthorized, Msg::HttpStatus401},
    {403, kErrorForbidden, Msg::HttpStatus403},
    {404, kErrorNotFound, Msg::HttpStatus404},
    {405, kErrorMethodNotAllowed, Msg::HttpStatus405},
    {409, kErrorConflict, Msg::HttpStatus409},
    {413, kErrorEntityTooLarge, Msg::HttpStatus413},
    {415, kErrorUnsupportedMediaType, Msg::HttpStatus415},
    {503, kErrorServiceUnavailable, Msg::HttpStatus503},
    {502, kErrorBadGateway, Msg::HttpStatus502},
    {504, kErrorGatewayTimeout, Msg::HttpStatus504},
    {500, kErrorInternalServerError, Msg::HttpStatus500},
};

// A key without a text gives an empty string, because building a WString from a null pointer would
// be undefined. Callers then format an empty template instead of crashing.
Common::WString CatalogueText(Common::MessageKey key) {
    const Common::WChar* text = Common::GetMessageText(key);
    return text != nullptr ? Common::WString(text) : Common::WString();
}

} // namespace

// The table is searched from the top and needs no order, as each status stands in it once. A
// success status such as 200 has no row either and ends as the unknown status, so callers decide
// beforehand whether a status is a failure.
std::pair<uint32_t, Common::WString> GetErrorForStatus(int32_t status) {
    for (const auto& row : kStatusTable)
        if (row.Status == status) return {row.Code, CatalogueText(row.Message)};
    // The number itself is the template's only argument: status 418 has no row, so "418" is put
    // into the text and the code is kErrorUnknownStatus.
    return {kErrorUnknownStatus, Common::FormatString(CatalogueText(Msg::HttpStatusUnknown),
                                                      {Common::Utf8ToUnicode(std::to_string(status))})};
}

Common::Error CreateError(int32_t status, const std::string& address, const std::string& body) {
    try {
        // Shown without the user information of the address (a password may be in it); the
        // address may hold the server's text (a host of its list), and the body is the server's.
        const std::string uri =
            Common::PrintableText(Common::UrlWithoutUserInfo(address), Common::kWholePeerText);
        // May throw std::bad_alloc, as GetErrorForStatus catches nothing itself; the try around
        // this call is what turns that into an error value.
        const auto [code, message] = GetErrorForStatus(status);
        const Common::WString text = Common::FormatString(
            CatalogueText(Msg::HttpRequestFailure),
            {Common::Utf8ToUnicode(uri), message,
             Common::Utf8ToUnicode(Common::PrintableText(body, Common::kWholePeerText))});
        return Common::MakeFieldError(
            TRACE_LOCATION, code, text.c_str(),
            {Common::ErrorField::String("uri", uri.c_str()), Common::ErrorField::Signed("status", status)});
    } catch (const std::bad_alloc&) {
        return Common::OutOfMemoryError();
    }
}

Common::Error CreateErrorForResult(const std::string& path, const TransportResult& result) {
    try {
        // Nothing is put between the two parts, so the path has to bring its own leading slash:
        // port 8443 and "/v1" end in ":8443/v1".
        const std::string uri = UrlWithPort(result.Server) + path;
        // CreateError guards its own allocations. The try here is for the joined address and the
        // copy of the body, which are made before CreateError is entered.
        return CreateError(result.ResponseCode, uri, BodyToString(result.Body));
    } catch (const std::bad_alloc&) {
        return Common::OutOfMemoryError();
    }
}

// The length comes from the byte range and not from a terminator, so a zero byte in the middle
// does not cut the text. An empty body gives an empty string.
std::string BodyToString(const Bytes& body) { return std::string(body.begin(), body.end()); }

Common::Error MakeSslError(const Common::TraceLocation& location) {
    char buffer[1024] = {};
    // Peeking reads the oldest queued error, the one nearest to the root cause, and leaves it in
    // place. Call this before any other OpenSSL work on the thread, which could change the queue.
    // With an empty queue the code is 0, the buffer stays zeroed and the text is just "SSL: ".
    const unsigned long code = ERR_peek_error();
    if (code != 0) ERR_error_string_n(code, buffer, sizeof(buffer));
    // Must come after the peek, since it drops the whole queue. Without it, leftovers of this
    // failure would be the first thing the next MakeSslError on this thread reports.
    ERR_clear_error();
    const std::string text = std::string("SSL: ") + buffer;
    return Common::Error(location, kErrorSsl, text.c_str());
}

Common::Error MakeTransferError(const Common::TraceLocation& location, const char* requestType,
                                const std::string& uri, const std::string& host, int32_t port,
                                uint32_t curlResult, const char* curlText, int32_t proxyStatus,
                                bool connected, const Common::Error& detail,
                                const Network::HostPort* target) {
    // Result 0 is CURLE_OK, for which a success value is returned, so a caller may pass on
    // whatever libcurl gave without testing it first.
    if (curlResult == 0) return {};
    // libcurl's text names the host it was asked to reach, which may be the server's text; the
    // record's bytes are read one character each.
    const std::string shownText =
        Common::PrintableAscii(curlText != nullptr ? curlText : "", Common::kWholePeerText);
    // The chain is built as transfer error, then libcurl result, then detail. The detail goes
    // under the libcurl result and not beside it, because TransportFailureOf expects the libcurl
    // code to be the direct reason of the transfer error.
    Common::Error reason(location, CurlResultCode(curlResult), shownText.c_str());
    if (!detail.IsSuccess()) reason.AddReason(detail);
    // A field without a name is left out of the record.
    const auto proxyStatusField = proxyStatus != 0 && !Network::ProxyStatusOpensTunnel(proxyStatus)
                                      ? Common::ErrorField::Signed(Network::kProxyStatusField, proxyStatus)
                                      : Common::ErrorField{};
    // Both conditions are needed: result 28 after the connection was made is a slow transfer and
    // gets no mark, and another result, such as 7 for a refused connection, gets none even though
    // nothing was connected.
    const auto connectField = curlResult == CURLE_OPERATION_TIMEDOUT && !connected
                                  ? Common::ErrorField::Unsigned(kConnectTimedOutField, 1)
                                  : Common::ErrorField{};
    // The addresses without their user information (a password may be in it): the boxes that
    // name the host are made of these fields. The user information goes first: a control shown
    // as "?" would end the host part there and hide the "@" behind it. A host may be the
    // server's text (the data centre's address, a host of its list).
    const std::string shownUri =
        Common::PrintableText(Common::UrlWithoutUserInfo(uri), Common::kWholePeerText);
    // The target's host is a bare name or address and not a URL, so only unprintable characters
    // are dealt with here and no user information is taken off.
    const std::string targetHost =
        target != nullptr ? Common::PrintableText(target->Host, Common::kWholePeerText) : std::string();
    const auto targetHostField = target != nullptr
                                     ? Common::ErrorField::String(kTargetHostField, targetHost.c_str())
                                     : Common::ErrorField{};
    const auto targetPortField = target != nullptr
                                     ? Common::ErrorField::Unsigned(kTargetPortField, target->Port)
                                     : Common::ErrorField{};
    const std::string shownHost =
        Common::PrintableText(Common::UrlWithoutUserInfo(host), Common::kWholePeerText);
    // The optional fields are passed whether they were filled or not. Those left as an empty
    // ErrorField have no name and so do not show up in the record.
    Common::Error error = Common::MakeFieldError(
        location, kErrorTransfer, Msg::HttpTransferError,
        {Common::ErrorField::String("requestType", requestType),
         Common::ErrorField::String("uri", shownUri.c_str()),
         Common::ErrorField::String("host", shownHost.c_str()), Common::ErrorField::Signed("port", port),
         Common::ErrorField::Unsigned("curlResult", curlResult), proxyStatusField, connectField,
         targetHostField, targetPortField});
    // Attached last, once the reason already carries its detail. This link is what
    // TransportFailureOf follows.
    error.AddReason(reason);
    return error;
}

// The proxy's name and the host's name have results of their own, but libcurl uses one result for
// a failed connection to either, so ConnectFailed cannot tell the two apart. Result 0 falls to
// Other.
TransportFailure TransportFailureOfResult(uint32_t curlResult) {
    switch (curlResult) {
    case CURLE_COULDNT_RESOLVE_PROXY: return TransportFailure::ProxyNotResolved;
    case CURLE_COULDNT_RESOLVE_HOST: return TransportFailure::HostNotResolved;
    case CURLE_COULDNT_CONNECT: return TransportFailure::ConnectFailed;
    case CURLE_OPERATION_TIMEDOUT: return TransportFailure::TimedOut;
    default: return TransportFailure::Other;
    }
}

TransportFailure TransportFailureOf(const Common::Error& transferError) {
    const uint32_t code = transferError.GetReason().GetCode();
    // The module has to be checked before the low bits are used. kErrorSetup, 0x2470007, also ends
    // in 7 and would otherwise be taken for libcurl's failed connection.
    if (Common::GetErrorModule(code) != Common::ErrorModule::kCurl) return TransportFailure::Other;
    // Undoes CurlResultCode by keeping the low 16 bits: 0x226001C gives 0x1C, which is 28, a
    // time-out.
    return TransportFailureOfResult(code & 0xFFFF);
}

Common::Error MakeUnverifiedPeerError(const Common::TraceLocation& location, const UnverifiedPeer& peer) {
    try {
        // The base sentence is said in every case. At most one further sentence follows, chosen
        // below in the order missing store, proxy, inspecting device. An expired certificate on a
        // direct connection gets none of them.
        Common::WString text =
            Common::FormatString(CatalogueText(Msg::HttpPeerNotVerified),
                                 {Common::Utf8ToUnicode(peer.HostPort), Common::Utf8ToUnicode(peer.Result),
                                  Common::Utf8ToUnicode(peer.Subject), Common::Utf8ToUnicode(peer.Issuer)});
        // What the run found is the whole text, but where the machine has no store at all: that
        // alone is the cause, whatever the server presented.
        Common::WString cause;
        // A missing store explains only a chain without a known issuer. When the certificate was
        // refused for another reason, such as its date, the places are ignored and the proxy
        // branch is tried next.
        if (!peer.StoreLookedIn.empty() && IssuerUnknown(peer.VerifyResult)) {
            // No CA is trusted at all: nothing on the way is to blame, whatever it shows.
            std::string places;
            // The separator is put before each place but the first, so two places A and B read "A,
            // B" with nothing trailing.
            for (const std::string& place : peer.StoreLookedIn)
                places += (places.empty() ? "" : ", ") + Common::PrintableText(place);
            cause = Common::FormatString(CatalogueText(Msg::HttpPeerNotVerifiedNoStore),
                                         {Common::Utf8ToUnicode(places)});
            text.append(1, u' ').append(cause);
        } else if (!peer.Proxy.empty()) {
            // Taken for any verification result once a proxy was in between, a wrong date or name
            // included, since an inspecting proxy may present a certificate of its own.
            text.append(1, u' ').append(Common::FormatString(
                CatalogueText(Msg::HttpPeerNotVerifiedThroughProxy), {Common::Utf8ToUnicode(peer.Proxy)}));
        } else if (IssuerUnknown(peer.VerifyResult)) {
            text.append(1, u' ').append(CatalogueText(Msg::HttpPeerNotVerifiedInspected));
        }
        // Negative means that OpenSSL gave no result, so no number is recorded. Zero and above are
        // kept as they are.
        const auto resultField = peer.VerifyResult >= 0
                                     ? Common::ErrorField::Signed("verifyResult", peer.VerifyResult)
                                     : Common::ErrorField{};
        const auto proxyField = peer.Proxy.empty() ? Common::ErrorField{}
                                                   : Common::ErrorField::String("proxy", peer.Proxy.c_str());
        // Still empty unless the missing-store branch set it. This has to wait until the text has
        // its last sentence, as the copy becomes the cause shown to the user.
        if (cause.empty()) cause = text;
        return Common::MakeFieldError(location, kErrorPeerNotVerified, text.c_str(),
                                      {Common::ErrorField::String("host", peer.HostPort.c_str()),
                                       Common::ErrorField::String("subject", peer.Subject.c_str()),
                                       Common::ErrorField::String("issuer", peer.Issuer.c_str()), resultField,
                                       proxyField,
                                       Common::ErrorField::WideString(Common::kCauseField, cause.c_str())});
    } catch (const std::bad_alloc&) {
        return Common::OutOfMemoryError();
    }
}

// Adds to what the list already holds, so an answer with several Proxy-Authenticate lines is read
// by one call for each line with the same vector. For example, Negotiate, Basic realm="a, b",
// charset="UTF-8" splits into three items: Negotiate and Basic are added, and the charset item is
// dropped as a parameter.
void AddProxyChallengeSchemes(std::string_view value, std::vector<std::string>& schemes) {
    std::size_t at = 0;
    while (at < value.size()) {
        std::size_t end = at;
        // Looks for the next comma outside quotes. Inside quotes a backslash takes the following
        // character with it, so an escaped quote does not end the value. The bound on end + 1
        // keeps a backslash at the very end from moving past the value. A quote that is not closed
        // makes the rest one item.
        for (bool quoted = false; end < value.size() && (quoted || value[end] != ','); ++end) {
            if (value[end] == '\\' && quoted && end + 1 < value.size())
                ++end;
            else if (value[end] == '"')
                quoted = !quoted;
        }
        std::string_view item = value.substr(at, end - at);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        // The word ends at whichever blank comes first. A blank that is missing gives npos, the
        // largest value, so min picks the other, and with neither the whole item is the word.
        const std::string_view word = item.substr(0, std::min(item.find(' '), item.find('\t')));
        // A parameter of the scheme before (realm="x", or qop = "auth" with blanks around its
        // "=") is no scheme of its own.
        std::string_view after = item.substr(word.size());
        while (!after.empty() && (after.front() == ' ' || after.front() == '\t')) after.remove_prefix(1);
        // The first test catches realm="x", the second catches qop = "auth", where the word is
        // only qop. Data after a scheme may hold "=" without harm: in Negotiate abc== the word has
        // none and what follows starts with a letter.
        const bool parameter =
            word.find('=') != std::string_view::npos || (!after.empty() && after.front() == '=');
        // The word is empty for stray commas, as in "Basic,,NTLM", where the middle item is
        // skipped.
        if (!word.empty() && !parameter) {
            // Shortened before the comparison because the list holds the shortened forms. A long
            // name compared in full would not match its own entry and would be added again.
            const std::string shown = Common::PrintableAscii(word, kLongestSchemeShown);
            // Names known in any case are left alone, so a repeated Basic does not push out
            // another scheme. When eight others are kept and Basic comes ninth, the eighth is
            // replaced; a new scheme after that is dropped.
            const bool known = std::any_of(schemes.begin(), schemes.end(), [&](const std::string& scheme) {
                return SameNoCase(scheme, shown);
            });
            // Every scheme offered is weighed: past the most kept, Basic (the one the tool
            // speaks) still takes the last place, so that a long list ending in Basic is no
            // refusal.
            if (!known && schemes.size() < kMostProxySchemes)
                schemes.push_back(shown);
            else if (!known && SameNoCase(shown, "Basic"))
                schemes.back() = shown;
        }
        // Steps over the comma. After the last item this is one past the size, which the loop
        // condition ends on.
        at = end + 1;
    }
}

Common::Error MakeProxySchemesError(const Common::TraceLocation& location, const std::string& proxy,
                                    const std::vector<std::string>& schemes) {
    // Compared without case, since the list keeps each name as the proxy wrote it, and "basic" is
    // as good as "Basic".
    const bool speaksOne = std::any_of(schemes.begin(), schemes.end(),
                                       [](const std::string& scheme) { return SameNoCase(scheme, "Basic"); });
    // An empty list is no refusal by scheme, as there is nothing to name. Callers must therefore
    // be ready for a success value even after a 407.
    if (schemes.empty() || speaksOne) return {};
    try {
        std::string joined;
        // Joined once for both the text and the field: Negotiate and NTLM become "Negotiate,
        // NTLM".
        for (const std::string& scheme : schemes) joined += (joined.empty() ? "" : ", ") + scheme;
        const Common::WString text =
            Common::FormatString(CatalogueText(Msg::HttpProxySchemesUnsupported),
                                 {Common::Utf8ToUnicode(proxy), Common::Utf8ToUnicode(joined)});
        return Common::MakeFieldError(location, kErrorProxySchemes, text.c_str(),
                                      {Common::ErrorField::String("proxy", proxy.c_str()),
                                       Common::ErrorField::String("schemes", joined.c_str()),
                                       Common::ErrorField::WideString(Common::kCauseField, text.c_str())});
    } catch (const std::bad_alloc&) {
        return Common::OutOfMemoryError();
    }
}

Common::Error MakeTlsCutError(const Common::TraceLocation& location, const std::string& hostPort,
                              const std::string& proxy) {
    try {
        Common::WString text = Common::FormatString(CatalogueText(Msg::HttpTlsCutAfterConnect),
                                                    {Common::Utf8ToUnicode(hostPort)});
        // An empty proxy means a direct connection: neither the extra sentence nor the field proxy
        // is added then.
        if (!proxy.empty())
            text.append(1, u' ').append(Common::FormatString(CatalogueText(Msg::HttpTlsCutThroughProxy),
                                                             {Common::Utf8ToUnicode(proxy)}));
        const auto proxyField =
            proxy.empty() ? Common::ErrorField{} : Common::ErrorField::String("proxy", proxy.c_str());
        // The same string serves as message and as cause, so whatever is to be said about the
        // proxy has to be appended before this point.
        return Common::MakeFieldError(location, kErrorTlsCut, text.c_str(),
                                      {Common::ErrorField::String("host", hostPort.c_str()), proxyField,
                                       Common::ErrorField::WideString(Common::kCauseField, text.c_str())});
    } catch (const std::bad_alloc&) {
        return Common::OutOfMemoryError();
    }
}

Common::Error MakeProxyRefusedTunnelError(const Common::TraceLocation& location, const std::string& proxy,
                                          const std::string& hostPort, int64_t status,
                                          const std::string& statusLine, TunnelTarget target) {
    try {
        Common::WString text =
            Common::FormatString(CatalogueText(Msg::HttpProxyRefusedTunnel),
                                 {Common::Utf8ToUnicode(proxy), Common::Utf8ToUnicode(hostPort),
                                  Common::Utf8ToUnicode(statusLine)});
        // Addresses is the last case and has no test of its own, so a value newly added to
        // TunnelTarget would silently get the advice for addresses until it is given a branch
        // here.
        const Common::MessageKey advice = target == TunnelTarget::Name      ? Msg::HttpProxyRefusesHostByName
                                          : target == TunnelTarget::Request ? Msg::HttpProxyRefusesRequestHost
                                                                            : Msg::HttpProxyRefusesAddress;
        text.append(1, u' ').append(CatalogueText(advice));
        // The status goes into the field as a number, while the text quotes the proxy's whole
        // status line.
        return Common::MakeFieldError(location, kErrorProxyRefusedTunnel, text.c_str(),
                                      {Common::ErrorField::String("proxy", proxy.c_str()),
                                       Common::ErrorField::String("host", hostPort.c_str()),
                                       Common::ErrorField::Signed("status", status),
                                       Common::ErrorField::WideString(Common::kCauseField, text.c_str())});
    } catch (const std::bad_alloc&) {
        return Common::OutOfMemoryError();
    }
}

Common::Error MakeProxyPageError(const Common::TraceLocation& location, const std::string& proxy,
                                 const std::string& hostPort, const std::string& statusLine,
                                 const std::string& contentType) {
    try {
        const Common::WString text =
            Common::FormatString(CatalogueText(Msg::HttpProxyPageInPlaceOfTunnel),
                                 {Common::Utf8ToUnicode(proxy), Common::Utf8ToUnicode(hostPort),
                                  Common::Utf8ToUnicode(statusLine), Common::Utf8ToUnicode(contentType)});
        // The status line appears only in the text; there is no status field as in
        // MakeProxyRefusedTunnelError. The content type is kept in both places.
        return Common::MakeFieldError(location, kErrorProxyPage, text.c_str(),
                                      {Common::ErrorField::String("proxy", proxy.c_str()),
                                       Common::ErrorField::String("host", hostPort.c_str()),
                                       Common::ErrorField::String("contentType", contentType.c_str()),
                                       Common::ErrorField::WideString(Common::kCauseField, text.c_str())});
    } catch (const std::bad_alloc&) {
        return Common::OutOfMemoryError();
    }
}

} // namespace Http
