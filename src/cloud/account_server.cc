/*
 * Carries out the account actions (redirect lookup, account check, tokens, quota, subaccount reads
 * and updates) by filling a parameter set, sending it and reading the typed reply. Work passes
 * through three layers: the public classes call a Do method of RpcRequests, which builds
 * parameters and a reader and calls PerformRequest. PerformRequest throws on failure; the Do
 * methods turn a thrown Common::Error into a returned one, and UserAccountImpl wraps that in a
 * code of its own. Outputs are assigned after the request has succeeded, so a failed call leaves
 * the caller's values alone. The request factory is shared by the server object and the accounts
 * it creates.
 */
#include "cloud/account_server.h"

#include "cloud/account_errors.h"
#include "core/catalogue.h"
#include "core/strings.h"
#include "core/text_conversion.h"
#include "logging/logging.h"
#include "messages/message_keys.h"

namespace Backup::Online {

namespace {

constexpr char kChannel[] = "backup-api";
constexpr char kClient[] = "WYX11 Agent";

std::string Decimal(uint64_t value) { return Common::ToString(value); }

// The caller passes its own TRACE_LOCATION, so the error names the place that failed and not this
// helper. The original failure stays attached as the reason.
Common::Error Wrap(const Common::TraceLocation& location, uint32_t code, Common::MessageKey text,
                   const Common::Error& reason) {
    Common::Error error(location, code, text);
    return error.AddReason(reason);
}

// Fills {0} of the format with the subaccount number: for subaccount 7 the text reads
// "StartMovingToCloud for subaccount '7' request failed". The text is fixed here and does not come
// from the message catalogue.
Common::Error WrapWithSubaccount(const Common::TraceLocation& location, uint32_t code, const char* format,
                                 uint64_t subaccount, const Common::Error& reason) {
    const std::string text = Common::Format(format, subaccount);
    Common::Error error(location, code, Common::Utf8ToUnicode(text));
    return error.AddReason(reason);
}

// A redirect lookup of the client: the requests made by `makeRequests` (which may throw) ask
// for the redirect of subaccount 0 starting from `local`; the caller's record takes the answer
// only on success, and every failure is 0x12700A7 made at `location` over its cause.
template <class MakeRequests>
Common::Error LookUpRedirect(const Common::TraceLocation& location, MakeRequests makeRequests,
                             const Common::WString& storageId, RedirectInfo local, RedirectInfo& record) {
    // Declared outside the try block so that a returned and a thrown failure meet at the single
    // Wrap at the end.
    Common::Error error;
    try {
        // Built inside the try block because the token constructor throws on an empty token; that
        // failure is then wrapped like a failed request.
        RpcRequests requests = makeRequests();
        // Here local is both input and output: its AccountId, when not 0, is sent with the
        // request, and on success the whole record is replaced by the answer.
        error = requests.DoGetRedirect(0, storageId, local);
        if (error.IsSuccess()) {
            record = std::move(local);
            return error;
        }
    } catch (const Common::Error& thrown) {
        error = thrown;
    }
    return Wrap(location, Errors::kRedirectFailed, Msg::AccountRedirectFailed, error);
}

} // namespace

// ---- Parameters ---------------------------------------------------------------------------------

RequestParameters AddLoginParameters(const RpcRequests& requests) {
    const std::string login = Core::ConvertToUtf8(requests.GetLogin());
    // The common start of every login-based request; callers add their own parameters to the
    // returned set. Insert refuses a name already present in any letter case, so a later insert
    // cannot replace one of these values.
    RequestParameters parameters;
    parameters.Insert(RequestParameter("BrandId", "1"));
    parameters.Insert(RequestParameter("Client", kClient));
    parameters.Insert(RequestParameter("EmailAddress", login));
    parameters.Insert(RequestParameter("Account", login));
    // A password of two U+0003 units followed by abc is sent as abc, while a plain abc is sent as
    // the 32 digits of its MD5.
    parameters.Insert(
        RequestParameter("Password", Core::ConvertToUtf8(HashPassword(requests.GetPassword(), GetMd5Hex))));
    return parameters;
}

// Builds Subaccounts, holding one Subaccount, holding the fields. The tree is filled from the
// inside out because a group node copies its children: a field inserted after the group was made
// would not reach the document.
RequestParameter AddSubaccountUpdate(uint64_t subaccount, const SubaccountDescriptionUpdate& update) {
    RequestParameters fields;
    fields.Insert(RequestParameter("id", Decimal(subaccount)));
    // Without an update the id is sent alone. With one, both texts are sent even when empty, so an
    // empty text differs from an absent update.
    if (update.IsPresent()) {
        fields.Insert(RequestParameter("Name", Core::ConvertToUtf8(update.Get().first)));
        fields.Insert(RequestParameter("Description", Core::ConvertToUtf8(update.Get().second)));
    }
    RequestParameters subaccounts;
    subaccounts.Insert(RequestParameter("Subaccount", fields));
    return RequestParameter("Subaccounts", subaccounts);
}

// ---- RpcRequests --------------------------------------------------------------------------------

RpcRequests::RpcRequests(const LoginCredentials& credentials, std::shared_ptr<RequestFactory> factory)
    : m_credentials(credentials), m_factory(std::move(factory)) {}

RpcRequests::RpcRequests(const Common::WString& token, std::shared_ptr<RequestFactory> factory)
    : m_jwt(Common::UnicodeToUtf8(token)), m_factory(std::move(factory)) {
    // Refused here because DoGetRedirect takes an empty m_jwt to mean that no token was given, and
    // would go on to send a request without one.
    if (m_jwt.empty()) throw Common::Error(TRACE_LOCATION, Errors::kAccessDenied, Msg::FILE_ACCESS_DENIED);
}

// Returns normally just when the server was reached, the reply was parsed and its status is
// success; otherwise it throws. Callers may therefore read their results from the reader straight
// after the call.
void RpcRequests::PerformRequest(const std::string& action, const RequestParameters& parameters,
                                 ResponseDeserializer& reader) {
    Logging::ScopeTrace scope(LOG_LOCATION, DEBUG_TRACE, kChannel, "UserAccountImpl::PerformRequest(%s)",
                              action.c_str());
    // A client made without a factory cannot reach the server.
    if (!m_factory)
        throw Common::Error(TRACE_LOCATION, Errors::kConnectionFailed, Msg::AccountConnectionFailed);
    std::unique_ptr<Request> request = m_factory->CreateRequest(action, parameters);
    std::unique_ptr<Response> response = MakeResponseOverDeserializer(reader);
    // Perform fills the reader through the response, so the status can be checked no earlier than
    // after it. The two checks cover different failures: first transport, HTTP code or parsing,
    // then a refusal stated inside a well-received reply.
    Common::Error error = request->Perform(*response);
    if (!error.IsSuccess()) throw error;
    error = reader.CheckStatus(TRACE_LOCATION);
    if (!error.IsSuccess()) throw error;
}

// The record's AccountId is read as an input before the call and overwritten with the server's
// answer after it. A caller with no account in mind must pass 0 there.
Common::Error RpcRequests::DoGetRedirect(uint64_t subaccount, const Common::WString& storageId,
                                         RedirectInfo& record) {
    try {
        GetRedirectVer2Deserializer reader;
        RequestParameters parameters;
        // Chooses who is asking: a token comes first, then a login, and with neither the request
        // names the client program alone. The token branch sends no login or password.
        if (!m_jwt.empty()) {
            parameters.Insert(RequestParameter("BrandId", "1"));
            parameters.Insert(RequestParameter("JWT", m_jwt));
        } else if (!m_credentials.User.empty()) {
            parameters = AddLoginParameters(*this);
        } else {
            parameters.Insert(RequestParameter("Client", kClient));
        }
        if (!storageId.empty())
            parameters.Insert(RequestParameter("StorageId", Core::ConvertToUtf8(storageId)));
        // An AccountId of 0 means none is known and is left out, whereas subaccount 0 below is
        // sent as "0".
        if (record.AccountId != 0)
            parameters.Insert(RequestParameter("AccountId", Decimal(record.AccountId)));
        // The position of these inserts does not matter, since the set orders itself by name.
        // Account and AccountId are separate keys, and Account comes first as the shorter prefix.
        parameters.Insert(RequestParameter("Subaccount", Decimal(subaccount)));
        parameters.Insert(RequestParameter("Version", "2"));
        PerformRequest("GetRedirect", parameters, reader);

        std::string host;
        std::string cipher;
        // Collected in a separate object so that an error while reading or converting leaves the
        // record, including the AccountId the caller put in, as it was.
        RedirectInfo result;
        reader.GetResult(host, result.Port, cipher, result.AccountId, result.BrandId,
                         result.BackupsNotAllowed);
        result.Host = Common::Utf8ToUnicode(host);
        result.Cipher = Common::Utf8ToUnicode(cipher);
        record = std::move(result);
        return Common::Error();
    } catch (const Common::Error& error) {
        return error;
    }
}

// The reply's status is the whole answer: nothing is read from the reader, and success means that
// PerformRequest did not throw.
Common::Error RpcRequests::DoCheckAccount() {
    try {
        EmptyDeserializer reader;
        PerformRequest("CheckAccount", AddLoginParameters(*this), reader);
        return Common::Error();
    } catch (const Common::Error& error) {
        return error;
    }
}

// The token is assigned after the request has succeeded; on failure the caller's string keeps its
// old content.
Common::Error RpcRequests::DoGetMachineToken(uint64_t subaccount, std::string& token) {
    try {
        SimpleStringDeserializer reader("Token");
        RequestParameters parameters = AddLoginParameters(*this);
        parameters.Insert(RequestParameter("Subaccount", Decimal(subaccount)));
        PerformRequest("GetMachineToken", parameters, reader);
        token = reader.GetValue();
        return Common::Error();
    } catch (const Common::Error& error) {
        return error;
    }
}

// The server answers with a list of instance ids, and an instance found in that list is reported
// as over its quota. With no instances given the request is still made, so a failed request is
// reported even then.
Common::Error RpcRequests::DoCheckBackupQuota(const std::vector<Common::GUID>& instances,
                                              const std::string& quotaKind) {
    try {
        QuotaStringListDeserializer reader("instance_id");
        RequestParameters parameters = AddLoginParameters(*this);
        parameters.Insert(RequestParameter("QuotaKind", quotaKind));
        // A check that cannot be made is answered as the failure it is, not as a quota kept.
        PerformRequest("QuotaExceeding", parameters, reader);
        const std::vector<std::string> listed = reader.GetList();
        // The caller's order decides which instance is named: for instances A and B and a reply
        // listing B, A, the error names A. The search stops at the first match, so later ones go
        // unreported.
        for (const Common::GUID& instance : instances) {
            for (const std::string& text : listed) {
                // Empty entries are skipped before the conversion, as they name no instance to
                // compare.
                if (text.empty()) continue;
                if (Core::ToGuid(text) == instance) {
                    const Common::WString message =
                        Common::FormatString(Common::GetMessageText(Msg::AccountQuotaExceeded),
                                             {Common::Utf8ToUnicode(Common::Guid::ToString(instance))});
                    return Common::Error(TRACE_LOCATION, Errors::kQuotaExceeded, message);
                }
            }
        }
        return Common::Error();
    } catch (const Common::Error& error) {
        return error;
    }
}

// Uses the same action and reader as DoGetActiveSubaccount; leaving out MachineId is what asks for
// the list without a machine.
Common::Error RpcRequests::DoGetAllSubaccounts(std::vector<SubaccountDesc>& list) {
    try {
        SubaccountDeserializer reader("Subaccounts");
        PerformRequest("GetSubaccountsList", AddLoginParameters(*this), reader);
        list = reader.GetSubaccounts();
        return Common::Error();
    } catch (const Common::Error& error) {
        return error;
    }
}

Common::Error RpcRequests::DoGetActiveSubaccount(const Common::WString& machineId,
                                                 SubaccountDesc& description) {
    try {
        SubaccountDeserializer reader("Subaccounts");
        RequestParameters parameters = AddLoginParameters(*this);
        parameters.Insert(RequestParameter("MachineId", Core::ConvertToUtf8(machineId)));
        PerformRequest("GetSubaccountsList", parameters, reader);
        const std::vector<SubaccountDesc> list = reader.GetSubaccounts();
        // A well-formed reply can still list nothing. That becomes an error naming the machine,
        // which also keeps front() below from being called on an empty vector.
        if (list.empty()) {
            const Common::WString message =
                Common::FormatString(Common::GetMessageText(Msg::AccountSubscriptionNotFound), {machineId});
            return Common::Error(TRACE_LOCATION, Errors::kSubscriptionNotFound, message);
        }
        // When several subaccounts are listed, the first one is taken and the rest are dropped.
        description = list.front();
        return Common::Error();
    } catch (const Common::Error& error) {
        return error;
    }
}

// Fails in two ways: a failed request or a reply without results is thrown, while a refusal of the
// update itself is returned. A caller must therefore handle both, as DoSetDesc does with its try
// block.
Common::Error RpcRequests::UpdateSubaccount(const RequestParameters& parameters) {
    UpdateSubaccountDeserializer reader("Subaccounts");
    PerformRequest("UpdateSubaccounts", parameters, reader);
    const std::vector<UpdateSubaccountResult> results = reader.GetResults();
    // A reply that lists no result says nothing about the update.
    if (results.empty())
        throw Common::Error(TRACE_LOCATION, Errors::kParseResponseFailed, Msg::AccountParseResponseFailed);
    // PerformRequest has checked the status of the reply as a whole; this is the status of the
    // single update. The first result is enough because DoSetDesc sends one Subaccount.
    return results.front().Status.MakeErrorForStatus(TRACE_LOCATION);
}

Common::Error RpcRequests::DoSetDesc(uint64_t subaccount, const SubaccountDescriptionUpdate& update) {
    try {
        RequestParameters parameters = AddLoginParameters(*this);
        parameters.Insert(AddSubaccountUpdate(subaccount, update));
        return UpdateSubaccount(parameters);
    } catch (const Common::Error& error) {
        return error;
    }
}

Common::Error RpcRequests::DoSetStorageSize(uint64_t subaccount, uint64_t bytes) {
    try {
        EmptyDeserializer reader;
        RequestParameters parameters = AddLoginParameters(*this);
        parameters.Insert(RequestParameter("Subaccount", Decimal(subaccount)));
        // Sent in units of 1,048,576 bytes, rounded down: 5,242,880 bytes go out as 5, and
        // 1,048,575 bytes as 0.
        parameters.Insert(RequestParameter("CurrentStorageSize", Decimal(bytes >> 20)));
        PerformRequest("UpdateStorageSize", parameters, reader);
        return Common::Error();
    } catch (const Common::Error& error) {
        return error;
    }
}

// Shared by the actions that need a login and a subaccount number and give back no data. The
// action name goes into the request unchanged.
Common::Error RpcRequests::SimpleAction(const char* action, uint64_t subaccount) {
    try {
        EmptyDeserializer reader;
        RequestParameters parameters = AddLoginParameters(*this);
        parameters.Insert(RequestParameter("Subaccount", Decimal(subaccount)));
        PerformRequest(action, parameters, reader);
        return Common::Error();
    } catch (const Common::Error& error) {
        return error;
    }
}

Common::Error RpcRequests::DoStartMovingToCloud(uint64_t subaccount) {
    return SimpleAction("StartMovingToCloud", subaccount);
}

Common::Error RpcRequests::DoFinishMovingToCloud(uint64_t subaccount) {
    return SimpleAction("FinishMovingToCloud", subaccount);
}

// ---- AccountServerImpl --------------------------------------------------------------------------

AccountServerImpl::AccountServerImpl(Common::WString name, std::unique_ptr<RequestFactory> factory)
    : m_name(std::move(name)), m_factory(std::move(factory)) {}

// Starts from a fresh RedirectInfo, so an AccountId left in the caller's record is not sent.
Common::Error AccountServerImpl::GetRedirect(const LoginCredentials& credentials,
                                             const Common::WString& storageId, RedirectInfo& record) {
    return LookUpRedirect(
        TRACE_LOCATION, [&] { return RpcRequests(credentials, m_factory); }, storageId, RedirectInfo(),
        record);
}

// The account number travels in the starting record, and 0 leaves it out of the request. An empty
// token ends as kRedirectFailed with kAccessDenied as its reason, because the lambda runs inside
// LookUpRedirect's try block.
Common::Error AccountServerImpl::GetRedirectByJwt(const Common::WString& token, uint64_t accountId,
                                                  RedirectInfo& record) {
    RedirectInfo local;
    local.AccountId = accountId;
    return LookUpRedirect(
        TRACE_LOCATION, [&] { return RpcRequests(token, m_factory); }, Common::WString(), local, record);
}

// Unlike the redirect lookups, this returns the cause unwrapped, so a caller can tell
// kBadCredentials from kConnectionFailed by the code itself. The same holds for the token and
// quota calls below.
Common::Error AccountServerImpl::CheckAccount(const LoginCredentials& credentials) {
    try {
        return RpcRequests(credentials, m_factory).DoCheckAccount();
    } catch (const Common::Error& error) {
        return error;
    }
}

// Asks for subaccount 1; UserAccountImpl::GetAccessToken is the way to name another one.
Common::Error AccountServerImpl::GetMachineToken(const LoginCredentials& credentials, std::string& token) {
    try {
        return RpcRequests(credentials, m_factory).DoGetMachineToken(1, token);
    } catch (const Common::Error& error) {
        return error;
    }
}

Common::Error AccountServerImpl::CheckBackupQuota(const LoginCredentials& credentials,
                                                  const std::vector<Common::GUID>& instances,
                                                  const std::string& quotaKind) {
    try {
        return RpcRequests(credentials, m_factory).DoCheckBackupQuota(instances, quotaKind);
    } catch (const Common::Error& error) {
        return error;
    }
}

// Sends no request, so wrong credentials first show when the account is used. The account holds
// its own share of the factory and can outlive this server object.
Common::Error AccountServerImpl::CreateUserAccount(const LoginCredentials& credentials,
                                                   std::unique_ptr<UserAccount>& account) {
    try {
        account = std::make_unique<UserAccountImpl>(credentials, m_factory);
        return Common::Error();
    } catch (const Common::Error& error) {
        return error;
    }
}

// ---- UserAccountImpl ----------------------------------------------------------------------------

UserAccountImpl::UserAccountImpl(const LoginCredentials& credentials, std::shared_ptr<RequestFactory> factory)
    : m_requests(credentials, std::move(factory)) {}

// Copies three fields of the answer on success and drops the rest, such as AccountId and
// BackupsNotAllowed. The outputs are untouched on failure.
Common::Error UserAccountImpl::GetRedirect(uint64_t subaccount, Common::WString& host, uint32_t& port,
                                           Common::WString& cipher) {
    RedirectInfo record;
    const Common::Error error = m_requests.DoGetRedirect(subaccount, Common::WString(), record);
    if (!error.IsSuccess())
        return Wrap(TRACE_LOCATION, Errors::kRedirectFailed, Msg::AccountRedirectFailed, error);
    host = record.Host;
    port = record.Port;
    cipher = record.Cipher;
    return error;
}

Common::Error UserAccountImpl::GetAllSubaccounts(std::vector<SubaccountDesc>& list) {
    const Common::Error error = m_requests.DoGetAllSubaccounts(list);
    if (error.IsSuccess()) return error;
    return Wrap(TRACE_LOCATION, Errors::kGetAllSubaccountsFailed, Msg::AccountGetSubscriptionsFailed, error);
}

// Shows the same message as GetAllSubaccounts; the error code is what tells the two apart. A
// machine without a subscription is also wrapped, with kSubscriptionNotFound as the reason.
Common::Error UserAccountImpl::GetActiveSubaccount(const Common::WString& machineId,
                                                   SubaccountDesc& description) {
    const Common::Error error = m_requests.DoGetActiveSubaccount(machineId, description);
    if (error.IsSuccess()) return error;
    return Wrap(TRACE_LOCATION, Errors::kGetActiveSubaccountFailed, Msg::AccountGetSubscriptionsFailed,
                error);
}

// The wrapped reason may be a failed request or the server's refusal of this one update, since
// DoSetDesc returns both the same way.
Common::Error UserAccountImpl::SetDesc(uint64_t subaccount, const SubaccountDescriptionUpdate& update) {
    const Common::Error error = m_requests.DoSetDesc(subaccount, update);
    if (error.IsSuccess()) return error;
    return Wrap(TRACE_LOCATION, Errors::kSetDescriptionFailed, Msg::AccountSetDescriptionFailed, error);
}

Common::Error UserAccountImpl::SetStorageSize(uint64_t subaccount, uint64_t bytes) {
    const Common::Error error = m_requests.DoSetStorageSize(subaccount, bytes);
    if (error.IsSuccess()) return error;
    return Wrap(TRACE_LOCATION, Errors::kSetStorageSizeFailed, Msg::AccountSetStorageSizeFailed, error);
}

// Performs the same GetMachineToken action as AccountServerImpl, but for the given subaccount and
// with the failure wrapped as kAccessTokenFailed.
Common::Error UserAccountImpl::GetAccessToken(uint64_t subaccount, std::string& token) {
    const Common::Error error = m_requests.DoGetMachineToken(subaccount, token);
    if (error.IsSuccess()) return error;
    return Wrap(TRACE_LOCATION, Errors::kAccessTokenFailed, Msg::AccountAccessTokenFailed, error);
}

Common::Error UserAccountImpl::StartMovingToCloud(uint64_t subaccount) {
    const Common::Error error = m_requests.DoStartMovingToCloud(subaccount);
    if (error.IsSuccess()) return error;
    return WrapWithSubaccount(TRACE_LOCATION, Errors::kStartMovingToCloudFailed,
                              "StartMovingToCloud for subaccount '{0}' request failed", subaccount, error);
}

// Does not check that StartMovingToCloud was called before; each call is an independent request
// and no progress is kept here.
Common::Error UserAccountImpl::FinishMovingToCloud(uint64_t subaccount) {
    const Common::Error error = m_requests.DoFinishMovingToCloud(subaccount);
    if (error.IsSuccess()) return error;
    return WrapWithSubaccount(TRACE_LOCATION, Errors::kFinishMovingToCloudFailed,
                              "FinishMovingToCloud for subaccount '{0}' request failed", subaccount, error);
}

} // namespace Backup::Online
