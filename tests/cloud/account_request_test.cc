// The account server's request document: exact bytes, escaping, order, signature, digests.
#include "cloud/account_request.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "core/text_conversion.h"

namespace {

using Backup::Online::BuildRequestDocument;
using Backup::Online::EscapeValue;
using Backup::Online::GetMd5Hex;
using Backup::Online::GetSignText;
using Backup::Online::HashPassword;
using Backup::Online::LessNoCase;
using Backup::Online::RequestParameter;
using Backup::Online::RequestParameters;
using Backup::Online::SignRequest;
using Backup::Online::WriteParameter;

// Checks the request document sent to the account server byte for byte, and the pieces it is made
// of. Parameters go into a set that orders them by name without regard to letter case;
// BuildRequestDocument then writes the action, the signature and the data in that order. The
// signature is an MD5 over the salt, the action and the raw parameter values, so a change in
// order, escaping or salt shows up in the golden texts. The remaining tests take escaping,
// ordering, copying and password digests one at a time, without depending on the salt.
constexpr char kTestSalt[] = "kestrin-9";
// The fixed start of a request, up to and including the opening root tag.
constexpr char kPrologue[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE RequestRPC>\n<RequestRPC version=\"2.0\">\n";

// GetMd5Hex takes and returns wide text but hashes its UTF-8 form, so the round trip gives the
// digest of the bytes passed in.
std::string Md5(const std::string& utf8) {
    return Common::UnicodeToUtf8(GetMd5Hex(Common::Utf8ToUnicode(utf8)));
}

// Lists the names in the set's own iteration order, which is also the order of writing and
// signing.
std::vector<std::string> Names(const RequestParameters& parameters) {
    std::vector<std::string> names;
    for (const RequestParameter& p : parameters) names.push_back(p.Name);
    return names;
}

// Base for tests whose expected text contains a signature. With another salt they are skipped and
// not failed, because their digests could not match.
class GoldenDocument : public testing::Test {
protected:
    void SetUp() override {
        // The golden signatures are those of the default salt, which the testbed shares.
        if (Backup::Online::GetSigningSalt() != kTestSalt) GTEST_SKIP() << "built with another signing salt";
    }
};

// The password travels as a digest; this one is what the RequestDigests tests expect for
// "Correct-Horse-7".
TEST_F(GoldenDocument, GetRedirectByPassword) {
    RequestParameters parameters;
    // Inserted out of order: the set puts them in name order.
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"Version", "2"},
                                                          {"Subaccount", "0"},
                                                          {"Password", "eb86da6b4293e142144b0fa96ff5673d"},
                                                          {"EmailAddress", "user@kestrin.example"},
                                                          {"Client", "WYX11 Agent"},
                                                          {"BrandId", "1"},
                                                          {"Account", "user@kestrin.example"}})
        ASSERT_TRUE(parameters.Insert(RequestParameter(name, value)));
    const std::string expected = std::string(kPrologue) +
                                 "<Action>GetRedirect</Action>\n"
                                 "<Sign>e71944b1f5769c831b55c1839cb41365</Sign>\n"
                                 "<Data><Account>user@kestrin.example</Account>\n"
                                 "<BrandId>1</BrandId>\n"
                                 "<Client>WYX11 Agent</Client>\n"
                                 "<EmailAddress>user@kestrin.example</EmailAddress>\n"
                                 "<Password>eb86da6b4293e142144b0fa96ff5673d</Password>\n"
                                 "<Subaccount>0</Subaccount>\n"
                                 "<Version>2</Version>\n"
                                 "</Data>\n"
                                 "</RequestRPC>\n";
    EXPECT_EQ(BuildRequestDocument("GetRedirect", parameters), expected);
    // Shows where the golden signature comes from: salt, action and the values in name order, each
    // after the first preceded by "#". The names themselves are not signed.
    EXPECT_EQ(Md5("kestrin-9#GetRedirect#user@kestrin.example#1#WYX11 Agent#user@kestrin.example#"
                  "eb86da6b4293e142144b0fa96ff5673d#0#2"),
              "e71944b1f5769c831b55c1839cb41365");
}

// JWT sorts between BrandId and Subaccount, so the token is the second value in both the data and
// the signed text.
TEST_F(GoldenDocument, GetRedirectByToken) {
    RequestParameters parameters;
    parameters.Insert(RequestParameter("Version", "2"));
    parameters.Insert(RequestParameter("JWT", "eyJhbGciOi.payload.sig"));
    parameters.Insert(RequestParameter("Subaccount", "0"));
    parameters.Insert(RequestParameter("BrandId", "1"));
    const std::string expected = std::string(kPrologue) + "<Action>GetRedirect</Action>\n"
                                                          "<Sign>0234ced3194b340b4c0c31c2ac145f9f</Sign>\n"
                                                          "<Data><BrandId>1</BrandId>\n"
                                                          "<JWT>eyJhbGciOi.payload.sig</JWT>\n"
                                                          "<Subaccount>0</Subaccount>\n"
                                                          "<Version>2</Version>\n"
                                                          "</Data>\n"
                                                          "</RequestRPC>\n";
    EXPECT_EQ(BuildRequestDocument("GetRedirect", parameters), expected);
}

// Without parameters nothing follows the action in the signed text, not even a closing "#". The
// Data element is still written, with no line break inside it.
TEST_F(GoldenDocument, NoParametersGiveAnEmptyDataElementSignedOverTheActionAlone) {
    const std::string document = BuildRequestDocument("CheckAccount", RequestParameters());
    EXPECT_EQ(document, std::string(kPrologue) + "<Action>CheckAccount</Action>\n"
                                                 "<Sign>31527c0a35e1a119a63b038cb78a5490</Sign>\n"
                                                 "<Data></Data>\n"
                                                 "</RequestRPC>\n");
    // Pins the length of the prologue, so that an edit to the constant above cannot go unnoticed.
    EXPECT_EQ(std::string(kPrologue).size(), 88u);
}

// Signing uses the values as they are before escaping, which is also what an XML parser returns on
// the receiving side. Signing the escaped "a&lt;b" would give a different digest.
TEST_F(GoldenDocument, SignatureTakesRawValuesAndFlattensGroupsInPlace) {
    RequestParameters inner;
    inner.Insert(RequestParameter("y", "y"));
    inner.Insert(RequestParameter("X", "x"));
    RequestParameters parameters;
    parameters.Insert(RequestParameter("A", "a<b"));
    parameters.Insert(RequestParameter("B", ""));
    parameters.Insert(RequestParameter("C", inner));
    // Salt, action, then "a<b" unescaped, the empty value as a lone "#", the group's children in
    // their own order ("X" before "y") where the group stands.
    EXPECT_EQ(Md5("kestrin-9#Act#a<b##x#y"), "c3be409808d496ca7d95fa5e26bfdb76");
    // SignRequest returns the whole element with its line break, ready to be placed in the
    // document.
    EXPECT_EQ(SignRequest(parameters, "Act"), "<Sign>c3be409808d496ca7d95fa5e26bfdb76</Sign>\n");
    const std::string document = BuildRequestDocument("Act", parameters);
    EXPECT_NE(document.find("<Data><A>a&lt;b</A>\n<B></B>\n<C><X>x</X>\n<y>y</y>\n</C>\n</Data>\n"),
              std::string::npos)
        << document;
}

// A line break follows each closing tag but no opening tag, so nested groups end in a run of
// closing lines.
TEST(RequestDocument, ElementTextOfValuesAndGroups) {
    EXPECT_EQ(WriteParameter(RequestParameter("Empty", "")), "<Empty></Empty>\n");
    RequestParameter raw("Data", "<x>1</x>\n");
    // With Escape off, the value goes out as markup, so the caller must supply well-formed text.
    raw.Escape = false;
    EXPECT_EQ(WriteParameter(raw), "<Data><x>1</x>\n</Data>\n");
    RequestParameters children;
    children.Insert(RequestParameter("id", "7"));
    RequestParameters outer;
    outer.Insert(RequestParameter("Subaccount", children));
    EXPECT_EQ(WriteParameter(RequestParameter("Subaccounts", outer)),
              "<Subaccounts><Subaccount><id>7</id>\n</Subaccount>\n</Subaccounts>\n");
    // A group adds nothing of its own to the signed text: two levels of nesting around the id
    // still give just "#7".
    EXPECT_EQ(GetSignText(RequestParameter("Subaccounts", outer)), "#7");
    EXPECT_EQ(GetSignText(RequestParameter("v", "a<b")), "#a<b");
}

TEST(RequestDocument, ActionNameIsEscapedLikeAnyValue) {
    const std::string document = BuildRequestDocument("A&B", RequestParameters());
    EXPECT_NE(document.find("<Action>A&amp;B</Action>\n"), std::string::npos);
}

// Beyond the markup characters, control characters and certain spaces become numeric references,
// while ">" and the apostrophe stay. A space is encoded at either end of the value or right after
// a space written plainly. In "a   b" the first space stays plain, the second is encoded, and the
// third stays plain because its neighbour is now a reference.
TEST(RequestEscaping, Table) {
    struct Case {
        std::string value;
        std::string escaped;
    };
    const Case cases[] = {
        {"a<b&c>d", "a&lt;b&amp;c>d"},
        {"say \"hi\"", "say &quot;hi&quot;"},
        {"it's", "it's"},
        {"\t\n\r", "&#9;&#10;&#13;"},
        {"\x01x\x1f", "&#1;x&#31;"},
        {" a  b ", "&#32;a &#32;b&#32;"},
        {"a   b", "a &#32; b"},
        {"a b", "a b"},
        {" ", "&#32;"},
        {"  ", "&#32;&#32;"},
        {"", ""},
        // Non-ASCII letters stay UTF-8.
        {"J\xC3\xBCrgen \xE6\x97\xA5", "J\xC3\xBCrgen \xE6\x97\xA5"},
    };
    for (const Case& c : cases) EXPECT_EQ(EscapeValue(c.value), c.escaped) << "value: " << c.value;
}

// A name that is the start of another sorts first. Names that differ only in letter case are less
// in neither direction, which makes them one key in the set.
TEST(RequestParameterOrder, LessNoCase) {
    const LessNoCase less;
    EXPECT_TRUE(less("Account", "AccountId"));
    EXPECT_FALSE(less("AccountId", "Account"));
    EXPECT_TRUE(less("EmailAddress", "JWT"));
    EXPECT_TRUE(less("JWT", "Password"));
    EXPECT_FALSE(less("subaccount", "Subaccount"));
    EXPECT_FALSE(less("Subaccount", "subaccount"));
    // Lowered before the comparison: '_' (0x5F) lies between 'A' and 'a'.
    EXPECT_TRUE(less("a_", "AB"));
    EXPECT_FALSE(less("AB", "a_"));
    // Bytes of 0x80 and above compare unsigned: after every ASCII letter.
    EXPECT_TRUE(less("z", "\xC3\xA4"));
}

// Insert refuses a name already present in another letter case and returns false; the stored
// spelling and value stay. A value that should take precedence therefore has to be inserted first.
TEST(RequestParameterOrder, FirstInsertedOfOneNameWins) {
    RequestParameters set;
    ASSERT_TRUE(set.Insert(RequestParameter("Subaccount", "1")));
    EXPECT_FALSE(set.Insert(RequestParameter("subaccount", "2")));
    EXPECT_FALSE(set.Insert(RequestParameter("SUBACCOUNT", "3")));
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set.begin()->Name, "Subaccount");
    EXPECT_EQ(set.begin()->Value, "1");
    ASSERT_NE(set.Find("SubAccount"), nullptr);
    EXPECT_EQ(set.Find("SubAccount")->Value, "1");
    // Find compares whole names, so the beginning of a name gives null.
    EXPECT_EQ(set.Find("Sub"), nullptr);

    set.Insert(RequestParameter("Password", "p"));
    set.Insert(RequestParameter("AccountId", "42"));
    set.Insert(RequestParameter("JWT", "t"));
    set.Insert(RequestParameter("Account", "a"));
    set.Insert(RequestParameter("EmailAddress", "e"));
    EXPECT_EQ(Names(set), (std::vector<std::string>{"Account", "AccountId", "EmailAddress", "JWT", "Password",
                                                    "Subaccount"}));
}

// A group owns its children: neither later inserts into the source set nor inserts into a copy of
// the group reach it.
TEST(RequestParameterOrder, GroupCopiesAreDeep) {
    RequestParameters children;
    children.Insert(RequestParameter("id", "1"));
    RequestParameter group("G", children);
    children.Insert(RequestParameter("Name", "n"));
    EXPECT_EQ(group.Children.size(), 1u);
    RequestParameter copy = group;
    copy.Children.Insert(RequestParameter("x", "x"));
    EXPECT_EQ(group.Children.size(), 1u);
    EXPECT_EQ(copy.Type, RequestParameter::Kind::Group);
    EXPECT_TRUE(copy.Escape);
}

TEST(RequestDigests, Md5Hex) {
    EXPECT_EQ(GetMd5Hex(u""), u"d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(GetMd5Hex(u"Correct-Horse-7"), u"eb86da6b4293e142144b0fa96ff5673d");
    // UTF-8 bytes of the text.
    EXPECT_EQ(GetMd5Hex(u"p\u00E4ssw\u00F6rd"), u"12841e4ba5e37d2fbfc78458c6714ade");
}

// Two equal marker units, both 0 or both 3, followed by at least one more unit mean that the rest
// is already a digest; it is returned as it stands, without a check of its form. Other input goes
// through the hash function passed in.
TEST(RequestDigests, HashPassword) {
    struct Case {
        Common::WString password;
        Common::WString digest;
    };
    // The length is given because the text contains zero units; without it the string would end at
    // the first one.
    const Common::WString kZeroZero(u"\0\0abc", 5);
    const Common::WString kMixed(u"\3\0x", 3);
    const Case cases[] = {
        {u"Correct-Horse-7", u"eb86da6b4293e142144b0fa96ff5673d"},
        {u"", u"d41d8cd98f00b204e9800998ecf8427e"},
        {u"\3\3digest", u"digest"},
        {kZeroZero, u"abc"},
        // Exactly two marker units: hashed like any other password.
        {u"\3\3", GetMd5Hex(u"\3\3")},
        // Mixed markers or one marker: hashed.
        {kMixed, GetMd5Hex(kMixed)},
        {u"\3abc", GetMd5Hex(u"\3abc")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HashPassword(c.password, GetMd5Hex), c.digest) << Common::UnicodeToUtf8(c.password);
    // A password of two markers alone must give a full digest and not the empty rest behind the
    // markers.
    EXPECT_EQ(HashPassword(u"\3\3", GetMd5Hex).size(), 32u);
}

} // namespace
