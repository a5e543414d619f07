// Readers of the account server's replies.
#include "cloud/account_readers.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "account_fakes.h"
#include "cloud_test_support.h"
#include "core/error.h"

namespace {

using AccountTest::ReplyDocument;
using CloudTest::At;
using CloudTest::Codes;
using CloudTest::Text;
using namespace Backup::Online;

// Feeds XML replies built in memory to the readers of the account server's answers, then checks
// the values they hand out or the errors they throw. A reader test makes a fresh reader, calls
// Parse directly or through ParseError, and then asks the getters. A reply has a status, a
// description and, mostly, a data part whose elements depend on the reader. A parse failure is a
// chain of records: the head says that parsing failed and the record at index 1 gives the reason.
// The last tests cover the two text conversions on their own. RedirectData supplies a complete
// redirect in which port and backup flag can vary.
std::string RedirectData(const std::string& port = "443", const std::string& backups = "1") {
    return "<Host>reg.kestrin.example</Host><Port>" + port +
           "</Port><Cipher>Q2lwaGVy</Cipher><AccountId>1001</AccountId><BrandId>7</BrandId><BackupsAllowed>" +
           backups + "</BackupsAllowed>";
}

// The error thrown by `parse`, or success.
template <class Reader>
Common::Error ParseError(Reader& reader, const std::string& body) {
    // The reader comes in by reference, so a test can still look at what it holds after a failed
    // parse. Only Common::Error is caught; an exception of another type leaves the helper and
    // fails the test.
    try {
        reader.Parse(body);
    } catch (const Common::Error& error) {
        return error;
    }
    // A default-constructed error counts as success, so callers can test IsSuccess() or compare
    // codes without a separate flag.
    return Common::Error();
}

// Holds the six output arguments of GetResult under names, so that a test can check one of them
// without declaring the rest.
struct Redirect {
    std::string host;
    uint32_t port = 0;
    std::string cipher;
    uint64_t accountId = 0;
    uint64_t brandId = 0;
    // The sense is opposite to the BackupsAllowed element: an element value of 0 gives true here.
    bool backupsNotAllowed = false;
};

Redirect ResultOf(const GetRedirectVer2Deserializer& reader) {
    Redirect r;
    // The outputs are positional, and accountId and brandId share a type, so swapping them would
    // still compile. The sample data uses 1001 and 7, which makes ReadsTheRedirect fail on such a
    // swap.
    reader.GetResult(r.host, r.port, r.cipher, r.accountId, r.brandId, r.backupsNotAllowed);
    return r;
}

TEST(RedirectReader, ReadsTheRedirect) {
    GetRedirectVer2Deserializer reader;
    ASSERT_TRUE(ParseError(reader, ReplyDocument("OK", "Success", RedirectData().c_str())).IsSuccess());
    EXPECT_TRUE(reader.CheckStatus(TRACE_LOCATION).IsSuccess());
    const Redirect r = ResultOf(reader);
    EXPECT_EQ(r.host, "reg.kestrin.example");
    EXPECT_EQ(r.port, 443u);
    EXPECT_EQ(r.cipher, "Q2lwaGVy");
    EXPECT_EQ(r.accountId, 1001u);
    EXPECT_EQ(r.brandId, 7u);
    EXPECT_FALSE(r.backupsNotAllowed);
}

// Parsing must not depend on where the document type declaration stands, how often it occurs, the
// name of the root element or the letter case of the OK status.
TEST(RedirectReader, DocumentForms) {
    const std::string data = RedirectData();
    const std::string bodies[] = {
        // The declaration twice, and once inside a text.
        "<!DOCTYPE RequestRPC><!DOCTYPE RequestRPC><R><Status>OK</Status><Description>d</Description><Data>" +
            data + "</Data></R>",
        "<R><Status>OK</Status><Description>a<!DOCTYPE RequestRPC>b</Description><Data>" + data +
            "</Data></R>",
        // Status in other letter cases, any root name, no declaration at all.
        "<Anything><Status>ok</Status><Description>d</Description><Data>" + data + "</Data></Anything>",
        "<R><Status>Ok</Status><Description>d</Description><Data>" + data + "</Data></R>",
    };
    // A new reader for each body, so that a port left from an earlier body cannot satisfy the
    // check.
    for (const std::string& body : bodies) {
        GetRedirectVer2Deserializer reader;
        EXPECT_TRUE(ParseError(reader, body).IsSuccess()) << body;
        EXPECT_EQ(ResultOf(reader).port, 443u) << body;
    }
    GetRedirectVer2Deserializer reader;
    // Index 1 is the body with the declaration inside its description, so this depends on the
    // order of the array. Cutting the declaration out of "a<!DOCTYPE RequestRPC>b" leaves "ab".
    reader.Parse(bodies[1]);
    EXPECT_EQ(reader.GetStatus().Description, "ab");
}

TEST(RedirectReader, DeclarationsThatARemovalJoinsAndManyOfThemAreRemoved) {
    const std::string doctype = "<!DOCTYPE RequestRPC>";
    std::string many;
    // One declaration is 21 bytes, so this text is 4.2 million bytes long, and the last case uses
    // it twice. Removal that moved the whole remaining text for each declaration would take
    // quadratic time here.
    for (int i = 0; i < 200000; ++i) many += doctype;
    // In the second case two removals are needed before the outer pieces meet: "<!DOC", "TYPE Req"
    // and "uestRPC>" then form a declaration, which goes too and leaves "x". In the third case the
    // bytes hold "&lt;" and not "<", so nothing matches; removal therefore has to happen before
    // entities are decoded, or the text would be lost.
    const struct {
        std::string before;
        std::string description;
        std::string expected;
    } cases[] = {
        // Removing the inner declaration joins the outer one, which goes as well.
        {"", "a<!DOCTYPE <!DOCTYPE RequestRPC>RequestRPC>b", "ab"},
        {"", "<!DOC<!DOCTYPE RequestRPC>TYPE Req<!DOCTYPE RequestRPC>uestRPC>x", "x"},
        // Only the declaration's own bytes go; written as a text, it stays.
        {"", "a&lt;!DOCTYPE RequestRPC>b", "a<!DOCTYPE RequestRPC>b"},
        // A reply that is mostly declarations, before it and inside its text.
        {many, "d" + many + "e", "de"},
    };
    for (const auto& c : cases) {
        // The trace shows the short expected text, because the body of the last case runs to
        // megabytes.
        SCOPED_TRACE(c.expected);
        GetRedirectVer2Deserializer reader;
        // ReplyDocument puts the description in as markup, without escaping it; the "&lt;" case
        // relies on that to reach the reader as an entity.
        EXPECT_TRUE(ParseError(reader, c.before + ReplyDocument("OK", c.description, RedirectData().c_str()))
                        .IsSuccess());
        EXPECT_EQ(reader.GetStatus().Description, c.expected);
    }
}

// Two kinds of reason are told apart under the same head. 0x12700D0 stands for a reply that is not
// well-formed or lacks a required element or text; 0x12700AC stands for a redirect element that is
// present but empty or not a valid number. A change that merges the two breaks this table.
TEST(RedirectReader, Failures) {
    struct Case {
        std::string body;
        // Codes in chain order, the head first and then the reason.
        std::vector<uint32_t> codes;
        std::string reasonText; // text of the record under the head ("" = not checked)
    };
    // Wraps the given elements in a reply with status OK. Leaving out the third argument of
    // ReplyDocument, as some cases do, gives a reply without a Data element, which is a different
    // failure from an empty one.
    auto withData = [](const std::string& inner) { return ReplyDocument("OK", "Success", inner.c_str()); };
    // Half of this valid reply is used below, so its open elements are never closed.
    const std::string cut = ReplyDocument("OK", "Success", RedirectData().c_str());
    // The partial replies also fix the reading order. With Port alone, Host is the element
    // reported, although Cipher is missing too; with an empty Host, the empty value is reported
    // before the missing Cipher is noticed.
    const Case cases[] = {
        {ReplyDocument("OK", ""),
         {0x12700AC, 0x12700D0},
         "The XML format in the server response is invalid."},
        {ReplyDocument("", "x"), {0x12700AC, 0x12700D0}, "The XML format in the server response is invalid."},
        {"<R><Description>d</Description></R>", {0x12700AC, 0x12700D0}, "Can't get \"Status\" XML tag!"},
        {"<R><Status>OK</Status></R>", {0x12700AC, 0x12700D0}, "Can't get \"Description\" XML tag!"},
        {ReplyDocument("OK", "Success"), {0x12700AC, 0x12700D0}, "Can't get \"Data\" XML tag!"},
        {withData("<Port>443</Port>"), {0x12700AC, 0x12700D0}, "Can't get \"Host\" XML tag!"},
        {withData("<Host>h</Host><Cipher>c</Cipher>"), {0x12700AC, 0x12700D0}, "Can't get \"Port\" XML tag!"},
        {withData(
             "<Host>h</Host><Port>1</Port><Cipher>c</Cipher><AccountId>1</AccountId><BrandId>1</BrandId>"),
         {0x12700AC, 0x12700D0},
         "Can't get \"BackupsAllowed\" XML tag!"},
        {withData("<Host></Host><Port>1</Port>"), {0x12700AC, 0x12700AC}, "Failed to parse the response."},
        {withData("<Host>h</Host><Port>1</Port><Cipher/>"),
         {0x12700AC, 0x12700AC},
         "Failed to parse the response."},
        {withData(RedirectData("")), {0x12700AC, 0x12700AC}, "Failed to parse the response."},
        {withData(RedirectData("12a")), {0x12700AC, 0x12700AC}, "Failed to parse the response."},
        {withData(RedirectData("443", "x")), {0x12700AC, 0x12700AC}, "Failed to parse the response."},
        // Not XML, empty, cut off.
        {"<html><body>Service temporarily unavailable<br></body></html>", {0x12700AC, 0x12700D0}, ""},
        {"", {0x12700AC, 0x12700D0}, ""},
        {cut.substr(0, cut.size() / 2), {0x12700AC, 0x12700D0}, ""},
        {"Service unavailable", {0x12700AC, 0x12700D0}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        GetRedirectVer2Deserializer reader;
        const Common::Error error = ParseError(reader, c.body);
        EXPECT_EQ(Codes(error), c.codes);
        EXPECT_EQ(Text(error), "Failed to parse the response.");
        // For text that is not well-formed XML, the codes are checked but not the wording of the
        // reason.
        if (!c.reasonText.empty()) {
            EXPECT_EQ(Text(At(error, 1)), c.reasonText);
        }
    }
}

TEST(RedirectReader, ParseErrorNamesLineAndColumn) {
    GetRedirectVer2Deserializer reader;
    const Common::Error error = ParseError(reader, "<R>\n<Status>OK</Sta");
    ASSERT_EQ(Codes(error), (std::vector<uint32_t>{0x12700AC, 0x12700D0}));
    const std::string text = Text(At(error, 1));
    // rfind with position 0 can match only at the start, which makes this a prefix test. The
    // column number after the prefix is left open.
    EXPECT_EQ(text.rfind("XML parsing error: line: 2, column: ", 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n');
}

// The 5000 elements are nested and never closed, so the reply is both deep and malformed. It must
// end in the ordinary parse error, without exhausting the stack on the way down.
TEST(RedirectReader, DeepNestingFailsWithoutCrashing) {
    std::string body = "<R><Status>OK</Status><Description>d</Description>";
    for (int i = 0; i < 5000; ++i) body += "<a>";
    GetRedirectVer2Deserializer reader;
    EXPECT_EQ(Codes(ParseError(reader, body)), (std::vector<uint32_t>{0x12700AC, 0x12700D0}));
}

// Ports from 1 to 65535 are accepted, in decimal or in hexadecimal with a 0x prefix or an h
// suffix, and spaces around them are ignored. 0x1BB is 256 + 176 + 11 = 443. 4294967297 is 2^32 +
// 1, which would pass as port 1 if it were cut to 32 bits before the range check.
TEST(RedirectReader, PortRange) {
    struct Case {
        std::string text;
        uint32_t port; // 0: the reply fails
    };
    const Case cases[] = {
        {"443", 443},     {"0x1BB", 443}, {"1BBh", 443}, {" 8443 ", 8443},  {"1", 1},
        {"65535", 65535}, {"0", 0},       {"65536", 0},  {"4294967297", 0}, {"-1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        GetRedirectVer2Deserializer reader;
        const Common::Error error =
            ParseError(reader, ReplyDocument("OK", "d", RedirectData(c.text).c_str()));
        // Zero can mark failure in the table because port 0 is itself refused.
        if (c.port == 0) {
            EXPECT_EQ(Codes(error), (std::vector<uint32_t>{0x12700AC, 0x12700AC}));
            // Nothing after the failing element was read.
            EXPECT_EQ(ResultOf(reader).cipher, "");
        } else {
            EXPECT_TRUE(error.IsSuccess());
            EXPECT_EQ(ResultOf(reader).port, c.port);
        }
    }
}

// The element is read as a number: 0 forbids backups and a nonzero value such as 2 allows them.
// Text that is no number fails the parse, as the "x" case in Failures shows.
TEST(RedirectReader, BackupsAllowedFlag) {
    for (const auto& [text, notAllowed] :
         std::vector<std::pair<std::string, bool>>{{"0", true}, {"1", false}, {"2", false}}) {
        GetRedirectVer2Deserializer reader;
        reader.Parse(ReplyDocument("OK", "d", RedirectData("443", text).c_str()));
        EXPECT_EQ(ResultOf(reader).backupsNotAllowed, notAllowed) << text;
    }
}

// A failure status is not a parse error. The missing Data, which would fail an OK reply, is
// accepted here, and the caller learns of the refusal from CheckStatus, so it has to call that
// before using the result.
TEST(RedirectReader, FailureStatusWithoutDataParsesAndCheckStatusReportsIt) {
    GetRedirectVer2Deserializer reader;
    ASSERT_TRUE(ParseError(reader, ReplyDocument("BadCredentials", "Wrong login or password.")).IsSuccess());
    // The description sent by the server, "Wrong login or password.", is replaced by the client's
    // own text for this status.
    EXPECT_EQ(reader.GetStatus().Description, "The user name or password is incorrect.");
    const Common::Error error = reader.CheckStatus(TRACE_LOCATION);
    // CheckStatus puts its own head record, 0x40014, above the record for the status.
    EXPECT_EQ(Codes(error), (std::vector<uint32_t>{0x40014, 0x1270003}));
    EXPECT_EQ(Text(At(error, 1)), "The user name or password is incorrect.");
    // GetResult may still be called after a failure status; the host is then empty.
    EXPECT_EQ(ResultOf(reader).host, "");
}

// The same reply without Data that fails the redirect reader is complete for this one. An empty
// description is still an error.
TEST(EmptyReader, StatusOnly) {
    EmptyDeserializer reader;
    EXPECT_TRUE(ParseError(reader, ReplyDocument("OK", "Success")).IsSuccess());
    EXPECT_TRUE(reader.CheckStatus(TRACE_LOCATION).IsSuccess());
    EmptyDeserializer failed;
    EXPECT_EQ(Codes(ParseError(failed, ReplyDocument("OK", ""))),
              (std::vector<uint32_t>{0x12700AC, 0x12700D0}));
}

// The reason is read for the status "BadRequest" in exactly this spelling, unlike OK, which
// matches in other letter cases. With "badrequest" the Reason element is present and yet ignored,
// without an error.
TEST(BadRequestReader, ReasonOnlyForTheExactStatus) {
    BadRequestDeserializer reader;
    reader.Parse(ReplyDocument("BadRequest", "x", "<Reason>storage_not_available</Reason>"));
    EXPECT_EQ(reader.GetReasonText(), "storage_not_available");

    BadRequestDeserializer other;
    other.Parse(ReplyDocument("badrequest", "x", "<Reason>storage_not_available</Reason>"));
    EXPECT_EQ(other.GetReasonText(), "");
    BadRequestDeserializer ok;
    ok.Parse(ReplyDocument("OK", "x"));
    EXPECT_EQ(ok.GetReasonText(), "");

    // Once the status matches, the reason is required: an empty one is a bad value (0x12700AC),
    // while a reply without Data lacks an element (0x12700D0).
    BadRequestDeserializer empty;
    EXPECT_EQ(Codes(ParseError(empty, ReplyDocument("BadRequest", "x", "<Reason></Reason>"))),
              (std::vector<uint32_t>{0x12700AC, 0x12700AC}));
    BadRequestDeserializer missing;
    EXPECT_EQ(Codes(ParseError(missing, ReplyDocument("BadRequest", "x"))),
              (std::vector<uint32_t>{0x12700AC, 0x12700D0}));
}

// The constructor argument names the element to read. An empty value is accepted here, unlike an
// empty Host, but the name must match in letter case, so "token" does not count as "Token".
TEST(SimpleStringReader, ValueOfTheNamedElement) {
    SimpleStringDeserializer reader("Token");
    reader.Parse(ReplyDocument("OK", "d", "<Token>abc</Token>"));
    EXPECT_EQ(reader.GetValue(), "abc");
    SimpleStringDeserializer empty("Token");
    EXPECT_TRUE(ParseError(empty, ReplyDocument("OK", "d", "<Token></Token>")).IsSuccess());
    EXPECT_EQ(empty.GetValue(), "");
    SimpleStringDeserializer missing("Token");
    const Common::Error error = ParseError(missing, ReplyDocument("OK", "d", "<token>abc</token>"));
    EXPECT_EQ(Text(At(error, 1)), "Can't get \"Token\" XML tag!");
}

// An instance without an id element is skipped, while an empty id is kept as an empty string. The
// four instances therefore give three entries: "A", "" and "B".
TEST(QuotaListReader, IdsOfTheInstances) {
    QuotaStringListDeserializer reader("instance_id");
    reader.Parse(ReplyDocument(
        "OK", "d",
        "<Instances><i><id>A</id></i><i><name>n</name></i><i><id></id></i><i><id>B</id></i></Instances>"));
    EXPECT_EQ(reader.GetList(), (std::vector<std::string>{"A", "", "B"}));
    QuotaStringListDeserializer none("instance_id");
    // An empty Data element means an empty list here and not a failure.
    EXPECT_TRUE(ParseError(none, ReplyDocument("OK", "d", "")).IsSuccess());
    EXPECT_TRUE(none.GetList().empty());
}

// The children of the list are taken whatever their element name, here Subaccount and Other. The
// second entry checks the tolerant side: an empty id becomes 0, and a missing Blocked becomes
// false.
TEST(SubaccountReader, Entries) {
    SubaccountDeserializer reader("Subaccounts");
    reader.Parse(ReplyDocument(
        "OK", "d",
        "<Subaccounts>"
        "<Subaccount><id>5</id><CurrentStorageSize>3</CurrentStorageSize><RegistrationId>9</RegistrationId>"
        "<Blocked>1</Blocked><Description>desc</Description><Name>M\xC3\xBC</Name>"
        "<LastModifiedTime>86400</LastModifiedTime></Subaccount>"
        "<Other><id></id><CurrentStorageSize></CurrentStorageSize><RegistrationId>0x10</RegistrationId>"
        "<Description/><Name/><LastModifiedTime>18446744073709551615</LastModifiedTime></Other>"
        "</Subaccounts>"));
    const std::vector<SubaccountDesc> list = reader.GetSubaccounts();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Id, 5u);
    // The reply gives the size in units of 2^20 bytes, so 3 becomes 3145728 bytes.
    EXPECT_EQ(list[0].CurrentStorageSize, 3u << 20);
    EXPECT_EQ(list[0].RegistrationId, 9u);
    EXPECT_TRUE(list[0].Blocked);
    EXPECT_EQ(list[0].Description, u"desc");
    EXPECT_EQ(list[0].Name, u"M\u00FC");
    ASSERT_TRUE(list[0].LastModifiedTime.IsValid());
    EXPECT_EQ(list[0].LastModifiedTime.GetSeconds(), 86400);
    EXPECT_EQ(list[1].Id, 0u);
    EXPECT_EQ(list[1].RegistrationId, 16u);
    EXPECT_FALSE(list[1].Blocked);
    // The largest 64-bit value gives an invalid time, so callers have to check IsValid() before
    // they use the seconds.
    EXPECT_FALSE(list[1].LastModifiedTime.IsValid());
}

TEST(SubaccountReader, Failures) {
    const std::string entry =
        "<id>{id}</id><CurrentStorageSize>{size}</CurrentStorageSize><RegistrationId>1</RegistrationId>"
        "<Description>d</Description><Name>n</Name><LastModifiedTime>0</LastModifiedTime>";
    auto body = [&](const std::string& id, const std::string& size) {
        // Works on a copy, so the template keeps its placeholders for the next call. The lengths 4
        // and 6 are those of "{id}" and "{size}" and must change along with them.
        std::string e = entry;
        e.replace(e.find("{id}"), 4, id);
        e.replace(e.find("{size}"), 6, size);
        return ReplyDocument("OK", "d", ("<Subaccounts><S>" + e + "</S></Subaccounts>").c_str());
    };
    SubaccountDeserializer junk("Subaccounts");
    const Common::Error error = ParseError(junk, body("12a", "1"));
    // A bad number in an entry has its own reason code, 0x12700B9, and its text quotes the value;
    // the redirect reader reports a bad port with 0x12700AC.
    EXPECT_EQ(Codes(error), (std::vector<uint32_t>{0x12700AC, 0x12700B9}));
    EXPECT_EQ(Text(At(error, 1)), "Internal error. Value '12a' cannot be converted to a number.");

    // The largest size that fits in bytes, and one past it.
    SubaccountDeserializer largest("Subaccounts");
    // 17592186044415 is 2^44 - 1, and shifted left by 20 bits it still fits in 64. The next value
    // would become 2^64 and wrap to 0, so it must be refused before the shift.
    largest.Parse(body("1", "17592186044415"));
    EXPECT_EQ(largest.GetSubaccounts().at(0).CurrentStorageSize, 17592186044415ull << 20);
    SubaccountDeserializer tooLarge("Subaccounts");
    EXPECT_EQ(Codes(ParseError(tooLarge, body("1", "17592186044416"))),
              (std::vector<uint32_t>{0x12700AC, 0x12700AC}));

    // Unlike the quota list, this list element is required when the status is OK, even if Data is
    // there and empty.
    SubaccountDeserializer noList("Subaccounts");
    EXPECT_EQ(Text(At(ParseError(noList, ReplyDocument("OK", "d", "")), 1)),
              "Can't get \"Subaccounts\" XML tag!");
    SubaccountDeserializer failedStatus("Subaccounts");
    EXPECT_TRUE(ParseError(failedStatus, ReplyDocument("AccountAbsent", "gone")).IsSuccess());
    EXPECT_TRUE(failedStatus.GetSubaccounts().empty());
}

// Each entry carries its own status, apart from that of the whole reply. A refused entry neither
// fails the parse nor hides the entries after it, so callers must check each result. The texts are
// replaced as for the reply's own status.
TEST(UpdateSubaccountReader, Results) {
    UpdateSubaccountDeserializer reader("Subaccounts");
    reader.Parse(ReplyDocument(
        "OK", "d",
        "<Subaccounts><S><id>7</id><Status>BadCredentials</Status><Description>x</Description></S>"
        "<S><id>8</id><Status>OK</Status><Description>fine</Description></S></Subaccounts>"));
    const auto results = reader.GetResults();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].Id, 7u);
    EXPECT_EQ(results[0].Status.Description, "The user name or password is incorrect.");
    EXPECT_TRUE(results[1].Status.IsOk());
}

// Empty text is 0, but a lone space is an error, although spaces around digits are ignored. Values
// up to 2^64 - 1 are accepted; one more, or a minus sign, throws and does not wrap around.
TEST(ReplyNumbers, ConvertToNumber) {
    EXPECT_EQ(ConvertToNumber(u""), 0u);
    EXPECT_EQ(ConvertToNumber(u" 12 "), 12u);
    EXPECT_EQ(ConvertToNumber(u"0x10"), 16u);
    EXPECT_EQ(ConvertToNumber(u"18446744073709551615"), UINT64_MAX);
    for (const Common::WString text : {u"12a", u"18446744073709551616", u"-1", u" "}) {
        try {
            ConvertToNumber(text);
            // Reached only if the conversion returned, since without this line a missing exception
            // would pass unnoticed.
            ADD_FAILURE() << "no error for " << Common::UnicodeToUtf8(text);
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), 0x12700B9u);
            EXPECT_EQ(error.GetText(),
                      u"Internal error. Value '" + text + u"' cannot be converted to a number.");
        }
    }
}

// This is neither a numeric nor a word test: "01" is false although its number is 1, and the word
// "false" is true.
TEST(ReplyNumbers, ConvertToBool) {
    for (const Common::WString text : {u"0", u"", u"01"}) EXPECT_FALSE(ConvertToBool(text));
    for (const Common::WString text : {u"1", u"true", u"false"}) EXPECT_TRUE(ConvertToBool(text));
}

} // namespace
