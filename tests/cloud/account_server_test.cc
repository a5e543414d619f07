// The account server client's actions over a scripted transport: parameter sets, results and the
// errors put on top.
#include "cloud/account_server.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "account_fakes.h"
#include "core/guid.h"

namespace {

using namespace AccountTest;
using namespace Backup::Online;
using Pairs = std::vector<std::pair<std::string, std::string>>;

const std::string kRedirectData =
    "<Host>reg.kestrin.example</Host><Port>8443</Port><Cipher>Q2lwaGVy</Cipher><AccountId>1001</AccountId>"
    "<BrandId>7</BrandId><BackupsAllowed>0</BackupsAllowed>";
const LoginCredentials kUser{u"user@kestrin.example", u"Correct-Horse-7"};
constexpr char kDigest[] = "ebf2ab53747a2240becb504eecd6d767";

class AccountServerTest : public testing::Test {
protected:
    AccountServerTest()
        : m_script(std::make_shared<TransportScript>()),
          m_server(u"", MakeRequestFactory(std::make_unique<FakeTransport>(m_script), "/api/1/rpc")) {}

    void Script(int32_t status, const std::string& body) {
        m_script->Replies.push_back(Answer(status, body));
    }
    void ScriptOk(const std::string& data) { Script(200, ReplyDocument("OK", "Success", data.c_str())); }
    Pairs Sent(size_t i = 0) {
        EXPECT_GT(m_script->Posted.size(), i);
        return i < m_script->Posted.size() ? PostedData(m_script->Posted[i]) : Pairs();
    }
    std::shared_ptr<RequestFactory> Factory() {
        return MakeRequestFactory(std::make_unique<FakeTransport>(m_script), "/api/1/rpc");
    }

    std::shared_ptr<TransportScript> m_script;
    AccountServerImpl m_server;
};

RedirectInfo Marked() {
    RedirectInfo record;
    record.Host = u"untouched";
    record.Port = 1;
    record.AccountId = 99;
    return record;
}

void ExpectUntouched(const RedirectInfo& record) {
    EXPECT_EQ(record.Host, u"untouched");
    EXPECT_EQ(record.Port, 1u);
    EXPECT_EQ(record.AccountId, 99u);
    EXPECT_EQ(record.Cipher, u"");
}

TEST_F(AccountServerTest, GetRedirectByPassword) {
    ScriptOk(kRedirectData);
    RedirectInfo record;
    ASSERT_TRUE(m_server.GetRedirect(kUser, u"", record).IsSuccess());
    EXPECT_EQ(PostedAction(m_script->Posted[0]), "GetRedirect");
    EXPECT_EQ(Sent(), (Pairs{{"Account", "user@kestrin.example"},
                             {"BrandId", "1"},
                             {"Client", "WYX11 Agent"},
                             {"EmailAddress", "user@kestrin.example"},
                             {"Password", kDigest},
                             {"Subaccount", "0"},
                             {"Version", "2"}}));
    EXPECT_EQ(record.Host, u"reg.kestrin.example");
    EXPECT_EQ(record.Port, 8443u);
    EXPECT_EQ(record.Cipher, u"Q2lwaGVy");
    EXPECT_EQ(record.AccountId, 1001u);
    EXPECT_EQ(record.BrandId, 7u);
    EXPECT_TRUE(record.BackupsNotAllowed);
}

TEST_F(AccountServerTest, GetRedirectSendsAStorageIdOnlyWhenGiven) {
    ScriptOk(kRedirectData);
    RedirectInfo record;
    ASSERT_TRUE(m_server.GetRedirect(kUser, u"x\u00E9", record).IsSuccess());
    const Pairs sent = Sent();
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_EQ(sent[5], (std::pair<std::string, std::string>{"StorageId", "x\xC3\xA9"}));
}

TEST_F(AccountServerTest, GetRedirectByToken) {
    ScriptOk(kRedirectData);
    RedirectInfo record;
    ASSERT_TRUE(m_server.GetRedirectByJwt(u"eyJ.a.b", 0, record).IsSuccess());
    EXPECT_EQ(Sent(), (Pairs{{"BrandId", "1"}, {"JWT", "eyJ.a.b"}, {"Subaccount", "0"}, {"Version", "2"}}));
    EXPECT_EQ(record.Host, u"reg.kestrin.example");

    // An account id is sent, and the answer's replaces it.
    ScriptOk(kRedirectData);
    RedirectInfo other;
    ASSERT_TRUE(m_server.GetRedirectByJwt(u"eyJ.a.b", 42, other).IsSuccess());
    EXPECT_EQ(Sent(1), (Pairs{{"AccountId", "42"},
                              {"BrandId", "1"},
                              {"JWT", "eyJ.a.b"},
                              {"Subaccount", "0"},
                              {"Version", "2"}}));
    EXPECT_EQ(other.AccountId, 1001u);
}

TEST_F(AccountServerTest, EmptyTokenIsRefusedBeforeAnythingIsSent) {
    RedirectInfo record = Marked();
    const Common::Error error = m_server.GetRedirectByJwt(u"", 0, record);
    EXPECT_EQ(Codes(error), (std::vector<uint32_t>{0x12700A7, 0x40014}));
    EXPECT_EQ(Text(error), "Failed to get the address of the registration server.");
    EXPECT_STREQ(error.GetLocation().Function, "Backup::Online::AccountServerImpl::GetRedirectByJwt");
    EXPECT_TRUE(m_script->Posted.empty());
    ExpectUntouched(record);
}

TEST_F(AccountServerTest, WithoutLoginOrTokenOnlyTheClientIsTheIdentity) {
    ScriptOk(kRedirectData);
    RedirectInfo record;
    ASSERT_TRUE(m_server.GetRedirect(LoginCredentials{u"", u"ignored"}, u"", record).IsSuccess());
    EXPECT_EQ(Sent(), (Pairs{{"Client", "WYX11 Agent"}, {"Subaccount", "0"}, {"Version", "2"}}));
}

TEST_F(AccountServerTest, RedirectFailures) {
    struct Case {
        const char* name;
        Reply reply;
        std::vector<uint32_t> codes;
    };
    const Case cases[] = {
        {"BadCredentials",
         Answer(200, ReplyDocument("BadCredentials", "Wrong login or password.")),
         {0x12700A7, 0x40014, 0x1270003}},
        {"InternalError",
         Answer(200, ReplyDocument("InternalError", "x")),
         {0x12700A7, 0x12700B9, 0x12700BD}},
        {"no Data", Answer(200, ReplyDocument("OK", "Success")), {0x12700A7, 0x12700AC, 0x12700D0}},
        {"empty Description",
         Answer(200, ReplyDocument("OK", "", kRedirectData.c_str())),
         {0x12700A7, 0x12700AC, 0x12700D0}},
        {"401", Answer(401, ""), {0x12700A7, 0x1270003, 0x247000B}},
        {"storage",
         Answer(500, ReplyDocument("BadRequest", "x", "<Reason>storage_not_available</Reason>")),
         {0x12700A7, 0x12700FE, 0x2470017}},
        {"transport", Throw(Common::Error(TRACE_LOCATION, 0x2470001)), {0x12700A7, 0x12700AE, 0x2470001}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_script->Replies.push_back(c.reply);
        RedirectInfo record = Marked();
        const Common::Error error = m_server.GetRedirect(kUser, u"", record);
        EXPECT_EQ(Codes(error), c.codes);
        EXPECT_STREQ(error.GetLocation().Function, "Backup::Online::AccountServerImpl::GetRedirect");
        ExpectUntouched(record);
    }
}

TEST_F(AccountServerTest, BadCredentialsChainTexts) {
    Script(200, ReplyDocument("BadCredentials", "Wrong login or password."));
    RedirectInfo record;
    const Common::Error error = m_server.GetRedirect(kUser, u"", record);
    EXPECT_EQ(Text(At(error, 1)), "Access to the file is denied.");
    EXPECT_EQ(Text(At(error, 2)), "The user name or password is incorrect.");
    // The status is checked where the request is performed.
    EXPECT_STREQ(At(error, 2).GetLocation().Function, "Backup::Online::RpcRequests::PerformRequest");
}

TEST_F(AccountServerTest, ScopeLineNamesTheActionAndNoSecret) {
    ChannelCapture capture("backup-api");
    ScriptOk(kRedirectData);
    RedirectInfo record;
    ASSERT_TRUE(m_server.GetRedirect(kUser, u"", record).IsSuccess());
    const std::vector<std::string> lines = capture.Lines();
    ASSERT_FALSE(lines.empty());
    bool named = false;
    for (const std::string& line : lines) {
        named = named || line.find("UserAccountImpl::PerformRequest(GetRedirect)") != std::string::npos;
        EXPECT_EQ(line.find(kDigest), std::string::npos) << line;
        EXPECT_EQ(line.find("Correct-Horse-7"), std::string::npos) << line;
    }
    EXPECT_TRUE(named);
}

TEST_F(AccountServerTest, ClientWithoutFactoryAnswersAnError) {
    AccountServerImpl server(u"", nullptr);
    RedirectInfo record = Marked();
    EXPECT_EQ(Codes(server.GetRedirect(kUser, u"", record)), (std::vector<uint32_t>{0x12700A7, 0x12700AE}));
    ExpectUntouched(record);
    EXPECT_EQ(server.CheckAccount(kUser).GetCode(), 0x12700AEu);
}

TEST_F(AccountServerTest, CheckAccountAndMachineToken) {
    ScriptOk("");
    EXPECT_TRUE(m_server.CheckAccount(kUser).IsSuccess());
    EXPECT_EQ(PostedAction(m_script->Posted[0]), "CheckAccount");
    EXPECT_EQ(Sent(0).size(), 5u);

    ScriptOk("<Token>tok-1</Token>");
    std::string token = "before";
    ASSERT_TRUE(m_server.GetMachineToken(kUser, token).IsSuccess());
    EXPECT_EQ(token, "tok-1");
    EXPECT_EQ(PostedAction(m_script->Posted[1]), "GetMachineToken");
    EXPECT_EQ(Sent(1).back(), (std::pair<std::string, std::string>{"Subaccount", "1"}));

    Script(200, ReplyDocument("AccountAbsent", "gone"));
    token = "before";
    EXPECT_EQ(Codes(m_server.GetMachineToken(kUser, token)), (std::vector<uint32_t>{0x40014, 0x1270005}));
    EXPECT_EQ(token, "before");
}

TEST_F(AccountServerTest, BackupQuota) {
    Common::GUID instance;
    ASSERT_TRUE(Common::Guid::FromString(instance, "6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    Common::GUID other;
    ASSERT_TRUE(Common::Guid::FromString(other, "11111111-2222-3333-4444-555555555555"));
    const std::string listed = "<Instances><i><id></id></i><i><name>x</name></i>"
                               "<i><id>{6f9619ff-8b86-d011-b42d-00c04fc964ff}</id></i></Instances>";

    ScriptOk(listed);
    const Common::Error exceeded = m_server.CheckBackupQuota(kUser, {other, instance}, "backup");
    EXPECT_EQ(exceeded.GetCode(), 0x12700D3u);
    EXPECT_EQ(Text(exceeded), "The storage quota is exceeded for '6F9619FF-8B86-D011-B42D-00C04FC964FF'.");
    EXPECT_EQ(PostedAction(m_script->Posted[0]), "QuotaExceeding");
    EXPECT_EQ(Sent(0)[5], (std::pair<std::string, std::string>{"QuotaKind", "backup"}));

    ScriptOk(listed);
    EXPECT_TRUE(m_server.CheckBackupQuota(kUser, {other}, "backup").IsSuccess());
    ScriptOk("");
    EXPECT_TRUE(m_server.CheckBackupQuota(kUser, {instance}, "backup").IsSuccess());

    ScriptOk("<Instances><i><id>not-a-guid</id></i></Instances>");
    EXPECT_EQ(m_server.CheckBackupQuota(kUser, {instance}, "backup").GetCode(), 0xE60005u);

    // A check that could not be made is not reported as a quota kept.
    m_script->Replies.push_back(Throw(Common::Error(TRACE_LOCATION, 0x2470001)));
    EXPECT_EQ(Codes(m_server.CheckBackupQuota(kUser, {instance}, "backup")),
              (std::vector<uint32_t>{0x12700AE, 0x2470001}));
    Script(200, ReplyDocument("InternalError", "x"));
    EXPECT_EQ(m_server.CheckBackupQuota(kUser, {instance}, "backup").GetCode(), 0x12700B9u);
}

TEST_F(AccountServerTest, CreateUserAccountReplacesTheHeldObject) {
    std::unique_ptr<UserAccount> account;
    ASSERT_TRUE(m_server.CreateUserAccount(kUser, account).IsSuccess());
    UserAccount* first = account.get();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(m_server.CreateUserAccount(kUser, account).IsSuccess());
    EXPECT_NE(account.get(), nullptr);
    // It works over the client's factory.
    ScriptOk("");
    EXPECT_TRUE(account->StartMovingToCloud(3).IsSuccess());
    EXPECT_EQ(PostedAction(m_script->Posted.at(0)), "StartMovingToCloud");
}

TEST_F(AccountServerTest, UserAccountParameters) {
    UserAccountImpl account(kUser, Factory());
    ScriptOk("");
    ASSERT_TRUE(account.SetStorageSize(4, 1048575).IsSuccess());
    EXPECT_EQ(Sent(0)[3], (std::pair<std::string, std::string>{"CurrentStorageSize", "0"}));
    ScriptOk("");
    ASSERT_TRUE(account.SetStorageSize(4, 3145728).IsSuccess());
    EXPECT_EQ(Sent(1)[3], (std::pair<std::string, std::string>{"CurrentStorageSize", "3"}));
    EXPECT_EQ(Sent(1)[6], (std::pair<std::string, std::string>{"Subaccount", "4"}));

    ScriptOk(
        "<Subaccounts><S><id>9</id><Status>OK</Status><Description>done</Description></S></Subaccounts>");
    ASSERT_TRUE(account.SetDesc(9, std::make_pair(Common::WString(u"Name\u00E9"), Common::WString(u"Desc")))
                    .IsSuccess());
    const std::string body(m_script->Posted[2].Body.begin(), m_script->Posted[2].Body.end());
    EXPECT_NE(body.find("<Subaccounts><Subaccount><Description>Desc</Description>\n<id>9</"
                        "id>\n<Name>Name\xC3\xA9</Name>\n"
                        "</Subaccount>\n</Subaccounts>\n"),
              std::string::npos)
        << body;
    EXPECT_EQ(PostedAction(m_script->Posted[2]), "UpdateSubaccounts");

    ScriptOk(
        "<Subaccounts><S><id>9</id><Status>OK</Status><Description>done</Description></S></Subaccounts>");
    ASSERT_TRUE(account.SetDesc(9, SubaccountDescriptionUpdate()).IsSuccess());
    const std::string bare(m_script->Posted[3].Body.begin(), m_script->Posted[3].Body.end());
    EXPECT_NE(bare.find("<Subaccounts><Subaccount><id>9</id>\n</Subaccount>\n</Subaccounts>\n"),
              std::string::npos);

    ScriptOk(
        "<Subaccounts><S><id>5</id><CurrentStorageSize>2</CurrentStorageSize><RegistrationId>1</"
        "RegistrationId>"
        "<Description>d</Description><Name>n</Name><LastModifiedTime>0</LastModifiedTime></S></Subaccounts>");
    SubaccountDesc active;
    ASSERT_TRUE(account.GetActiveSubaccount(u"machine-1", active).IsSuccess());
    EXPECT_EQ(active.Id, 5u);
    EXPECT_EQ(active.CurrentStorageSize, 2u << 20);
    EXPECT_EQ(Sent(4)[4], (std::pair<std::string, std::string>{"MachineId", "machine-1"}));

    ScriptOk(kRedirectData);
    Common::WString host;
    uint32_t port = 0;
    Common::WString cipher;
    ASSERT_TRUE(account.GetRedirect(3, host, port, cipher).IsSuccess());
    EXPECT_EQ(host, u"reg.kestrin.example");
    EXPECT_EQ(port, 8443u);
    EXPECT_EQ(cipher, u"Q2lwaGVy");
    EXPECT_EQ(Sent(5)[5], (std::pair<std::string, std::string>{"Subaccount", "3"}));
}

TEST_F(AccountServerTest, UserAccountFailuresAreWrapped) {
    struct Case {
        const char* name;
        std::function<Common::Error(UserAccount&)> call;
        uint32_t code;
        std::string text;
        const char* function;
    };
    std::vector<SubaccountDesc> list;
    SubaccountDesc desc;
    std::string token;
    Common::WString host;
    Common::WString cipher;
    uint32_t port = 0;
    const Case cases[] = {
        {"GetRedirect", [&](UserAccount& a) { return a.GetRedirect(0, host, port, cipher); }, 0x12700A7,
         "Failed to get the address of the registration server.",
         "Backup::Online::UserAccountImpl::GetRedirect"},
        {"GetAllSubaccounts", [&](UserAccount& a) { return a.GetAllSubaccounts(list); }, 0x12700A8,
         "Failed to get subscriptions from the server.",
         "Backup::Online::UserAccountImpl::GetAllSubaccounts"},
        {"GetActiveSubaccount", [&](UserAccount& a) { return a.GetActiveSubaccount(u"m", desc); }, 0x127000A,
         "Failed to get subscriptions from the server.",
         "Backup::Online::UserAccountImpl::GetActiveSubaccount"},
        {"SetDesc", [&](UserAccount& a) { return a.SetDesc(1, SubaccountDescriptionUpdate()); }, 0x12700AA,
         "Failed to set the description for the subscription on the server.",
         "Backup::Online::UserAccountImpl::SetDesc"},
        {"SetStorageSize", [&](UserAccount& a) { return a.SetStorageSize(1, 0); }, 0x12700CD,
         "Failed to set the occupied space value.", "Backup::Online::UserAccountImpl::SetStorageSize"},
        {"GetAccessToken", [&](UserAccount& a) { return a.GetAccessToken(1, token); }, 0x12700FA,
         "Failed to retrieve the access token from the server.",
         "Backup::Online::UserAccountImpl::GetAccessToken"},
        {"StartMovingToCloud", [&](UserAccount& a) { return a.StartMovingToCloud(7); }, 0x12700FB,
         "StartMovingToCloud for subaccount '7' request failed",
         "Backup::Online::UserAccountImpl::StartMovingToCloud"},
        {"FinishMovingToCloud", [&](UserAccount& a) { return a.FinishMovingToCloud(7); }, 0x12700FC,
         "FinishMovingToCloud for subaccount '7' request failed",
         "Backup::Online::UserAccountImpl::FinishMovingToCloud"},
    };
    UserAccountImpl account(kUser, Factory());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script(200, ReplyDocument("DcNotFound", "x"));
        const Common::Error error = c.call(account);
        EXPECT_EQ(Codes(error), (std::vector<uint32_t>{c.code, 0x12700BA, 0x12700BD}));
        EXPECT_EQ(Text(error), c.text);
        EXPECT_STREQ(error.GetLocation().Function, c.function);
    }
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(token.empty());
}

TEST_F(AccountServerTest, UserAccountReplyEdges) {
    UserAccountImpl account(kUser, Factory());
    // No subscription for the machine.
    ScriptOk("<Subaccounts></Subaccounts>");
    SubaccountDesc desc;
    desc.Id = 77;
    const Common::Error none = account.GetActiveSubaccount(u"machine-1", desc);
    EXPECT_EQ(Codes(none), (std::vector<uint32_t>{0x127000A, 0x12700C3}));
    EXPECT_EQ(Text(At(none, 1)),
              "The subscription assigned to the machine with ID 'machine-1' is not found.");
    EXPECT_EQ(desc.Id, 77u);

    // The first update result decides; a reply without one is a reply that cannot be read.
    ScriptOk("<Subaccounts><S><id>1</id><Status>BadSubaccount</Status><Description>x</Description></S>"
             "<S><id>2</id><Status>OK</Status><Description>x</Description></S></Subaccounts>");
    EXPECT_EQ(Codes(account.SetDesc(1, SubaccountDescriptionUpdate())),
              (std::vector<uint32_t>{0x12700AA, 0x12700B6, 0x12700BD}));
    ScriptOk("<Subaccounts></Subaccounts>");
    EXPECT_EQ(Codes(account.SetDesc(1, SubaccountDescriptionUpdate())),
              (std::vector<uint32_t>{0x12700AA, 0x12700AC}));
}

TEST(AccountLoginParameters, OrderAndValues) {
    const RpcRequests requests(LoginCredentials{u"J\u00FCrgen <x>", u"\3\3digest"}, nullptr);
    const RequestParameters parameters = AddLoginParameters(requests);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const RequestParameter& p : parameters) pairs.emplace_back(p.Name, p.Value);
    EXPECT_EQ(pairs, (Pairs{{"Account", "J\xC3\xBCrgen <x>"},
                            {"BrandId", "1"},
                            {"Client", "WYX11 Agent"},
                            {"EmailAddress", "J\xC3\xBCrgen <x>"},
                            {"Password", "digest"}}));
    EXPECT_NE(BuildRequestDocument("A", parameters).find("<Account>J\xC3\xBCrgen &lt;x></Account>\n"),
              std::string::npos);
}

TEST(AccountOptional, GetOfAnEmptyValueThrows) {
    const SubaccountDescriptionUpdate empty;
    EXPECT_FALSE(empty.IsPresent());
    try {
        empty.Get();
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0xAC0001u);
        EXPECT_EQ(Text(error), "The optional value is null.");
    }
    const SubaccountDescriptionUpdate present(std::make_pair(Common::WString(u"n"), Common::WString(u"d")));
    EXPECT_EQ(present.Get().second, u"d");
}

} // namespace
