// The account server client: the redirect of an account (its registration server and the cipher
// text that server expects), by login and password or by token, and further per-user actions.
// Every operation answers a Common::Error (empty = success) and throws none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/account_optional.h"
#include "cloud/account_readers.h"
#include "cloud/account_request.h"
#include "cloud/account_request_factory.h"
#include "core/error.h"
#include "core/guid.h"
#include "core/types.h"
#include "net/http/transport.h"

namespace Backup::Online {

// Login and password.
using LoginCredentials = Http::Credentials;

// The redirect of an account.
struct RedirectInfo {
    Common::WString Host;
    uint32_t Port = 0;
    // Opaque text for the registration server.
    Common::WString Cipher;
    // On input to GetRedirectByJwt: the account to ask for (0 = none).
    uint64_t AccountId = 0;
    uint64_t BrandId = 0;
    bool BackupsNotAllowed = false;
};

// Name and description of a subscription.
using SubaccountDescriptionUpdate = Core::Optional<std::pair<Common::WString, Common::WString>>;

class UserAccount {
public:
    virtual ~UserAccount() = default;
    virtual Common::Error GetRedirect(uint64_t subaccount, Common::WString& host, uint32_t& port,
                                      Common::WString& cipher) = 0;
    virtual Common::Error GetAllSubaccounts(std::vector<SubaccountDesc>& list) = 0;
    virtual Common::Error GetActiveSubaccount(const Common::WString& machineId,
                                              SubaccountDesc& description) = 0;
    virtual Common::Error SetDesc(uint64_t subaccount, const SubaccountDescriptionUpdate& update) = 0;
    virtual Common::Error SetStorageSize(uint64_t subaccount, uint64_t bytes) = 0;
    virtual Common::Error GetAccessToken(uint64_t subaccount, std::string& token) = 0;
    virtual Common::Error StartMovingToCloud(uint64_t subaccount) = 0;
    virtual Common::Error FinishMovingToCloud(uint64_t subaccount) = 0;
};

class AccountServer {
public:
    virtual ~AccountServer() = default;
    // The redirect by login; `storageId` may be empty. `record` changes only on success.
    virtual Common::Error GetRedirect(const LoginCredentials& credentials, const Common::WString& storageId,
                                      RedirectInfo& record) = 0;
    // The redirect by token; `accountId` 0 asks for none. `record` changes only on success.
    virtual Common::Error GetRedirectByJwt(const Common::WString& token, uint64_t accountId,
                                           RedirectInfo& record) = 0;
    virtual Common::Error CheckAccount(const LoginCredentials& credentials) = 0;
    virtual Common::Error GetMachineToken(const LoginCredentials& credentials, std::string& token) = 0;
    // Fails with 0x12700D3 when the server lists one of the instances as over its quota.
    virtual Common::Error CheckBackupQuota(const LoginCredentials& credentials,
                                           const std::vector<Common::GUID>& instances,
                                           const std::string& quotaKind) = 0;
    // A new user account over the same request factory; replaces what `account` held.
    virtual Common::Error CreateUserAccount(const LoginCredentials& credentials,
                                            std::unique_ptr<UserAccount>& account) = 0;
};

// The actions of one client call: each fills its parameters, performs them with its reader,
// checks the reply's status and copies the result out. Each answers a Common::Error and leaves
// its outputs unchanged on failure.
class RpcRequests {
public:
    RpcRequests(const LoginCredentials& credentials, std::shared_ptr<RequestFactory> factory);
    // Throws 0x40014 when the token is empty.
    RpcRequests(const Common::WString& token, std::shared_ptr<RequestFactory> factory);

    const Common::WString& GetLogin() const { return m_credentials.User; }
    const Common::WString& GetPassword() const { return m_credentials.Password; }

    // Performs the action with `reader`; throws the error of the exchange or of the reply's status.
    void PerformRequest(const std::string& action, const RequestParameters& parameters,
                        ResponseDeserializer& reader);

    Common::Error DoGetRedirect(uint64_t subaccount, const Common::WString& storageId, RedirectInfo& record);
    Common::Error DoCheckAccount();
    Common::Error DoGetMachineToken(uint64_t subaccount, std::string& token);
    Common::Error DoCheckBackupQuota(const std::vector<Common::GUID>& instances,
                                     const std::string& quotaKind);
    Common::Error DoGetAllSubaccounts(std::vector<SubaccountDesc>& list);
    Common::Error DoGetActiveSubaccount(const Common::WString& machineId, SubaccountDesc& description);
    Common::Error DoSetDesc(uint64_t subaccount, const SubaccountDescriptionUpdate& update);
    Common::Error DoSetStorageSize(uint64_t subaccount, uint64_t bytes);
    Common::Error DoStartMovingToCloud(uint64_t subaccount);
    Common::Error DoFinishMovingToCloud(uint64_t subaccount);

private:
    // The status error of the first update result (the reply must list one).
    Common::Error UpdateSubaccount(const RequestParameters& parameters);
    Common::Error SimpleAction(const char* action, uint64_t subaccount);

    LoginCredentials m_credentials;
    std::string m_jwt;
    std::shared_ptr<RequestFactory> m_factory;
};

// The five login parameters (BrandId, Client, EmailAddress, Account, Password) of `requests`.
RequestParameters AddLoginParameters(const RpcRequests& requests);
// The group "Subaccounts" / "Subaccount" with "id" and, when present, "Name" and "Description".
RequestParameter AddSubaccountUpdate(uint64_t subaccount, const SubaccountDescriptionUpdate& update);

class AccountServerImpl : public AccountServer {
public:
    // `name` is kept but not used; `factory` is shared with every action.
    AccountServerImpl(Common::WString name, std::unique_ptr<RequestFactory> factory);

    Common::Error GetRedirect(const LoginCredentials& credentials, const Common::WString& storageId,
                              RedirectInfo& record) override;
    Common::Error GetRedirectByJwt(const Common::WString& token, uint64_t accountId,
                                   RedirectInfo& record) override;
    Common::Error CheckAccount(const LoginCredentials& credentials) override;
    Common::Error GetMachineToken(const LoginCredentials& credentials, std::string& token) override;
    Common::Error CheckBackupQuota(const LoginCredentials& credentials,
                                   const std::vector<Common::GUID>& instances,
                                   const std::string& quotaKind) override;
    Common::Error CreateUserAccount(const LoginCredentials& credentials,
                                    std::unique_ptr<UserAccount>& account) override;

private:
    Common::WString m_name;
    std::shared_ptr<RequestFactory> m_factory;
};

class UserAccountImpl : public UserAccount, public Common::NonCopyable {
public:
    UserAccountImpl(const LoginCredentials& credentials, std::shared_ptr<RequestFactory> factory);

    Common::Error GetRedirect(uint64_t subaccount, Common::WString& host, uint32_t& port,
                              Common::WString& cipher) override;
    Common::Error GetAllSubaccounts(std::vector<SubaccountDesc>& list) override;
    Common::Error GetActiveSubaccount(const Common::WString& machineId, SubaccountDesc& description) override;
    Common::Error SetDesc(uint64_t subaccount, const SubaccountDescriptionUpdate& update) override;
    Common::Error SetStorageSize(uint64_t subaccount, uint64_t bytes) override;
    Common::Error GetAccessToken(uint64_t subaccount, std::string& token) override;
    Common::Error StartMovingToCloud(uint64_t subaccount) override;
    Common::Error FinishMovingToCloud(uint64_t subaccount) override;

private:
    RpcRequests m_requests;
};

} // namespace Backup::Online
