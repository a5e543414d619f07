/*
 * Checks the XML-RPC layer from single fields up to a whole call. Fields made by the factory or by
 * hand go into request messages, which are written as XML and compared as text; reply documents
 * are read back into response messages and inspected. The reading tests separate three outcomes:
 * badly shaped parts are skipped, an unknown type name throws, and a wrong root, text that is not
 * XML or too deep nesting makes the read answer false. The last test runs HttpRpcExecutor over a
 * scripted transport. Assertion checks rely on the environment variable set during static
 * initialisation, before the tests run.
 */
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "../core/runtime_assert_capture.h"
#include "account_fakes.h"
#include "cloud/http_rpc_executor.h"
#include "cloud/reg_server_errors.h"
#include "cloud/rpc_protocol.h"
#include "cloud/xml_rpc_conversion.h"

namespace {

using Backup::Online::BlobInputStream;
using Backup::Online::ReadResponse;
using Common::WString;
using Vaultix::RpcArrayField;
using Vaultix::RpcFieldFactory;
using Vaultix::RpcFieldPtr;
using Vaultix::RpcPrimitiveField;
using Vaultix::RpcResponseMessage;
using Vaultix::RpcStructField;

// Assertion reports go to trace events only, where AssertCapture sees them.
const int g_assertReportsAsEvents = setenv("QUORVEL_SAFE_ASSERT", "event", 1);

// Cuts each UTF-16 unit down to one char, which is right for ASCII only. Texts with other
// characters are therefore compared as u"" literals in these tests.
std::string Narrow(const WString& text) { return std::string(text.begin(), text.end()); }

// The value is passed as the text that stands between the tags, so an int of seven is given as
// u"7".
RpcFieldPtr Primitive(int32_t kind, const WString& text) {
    return std::make_unique<RpcPrimitiveField>(kind, text);
}

// Answers null for an array, a structure or an empty pointer, which lets callers test the kind and
// the presence in one step. The result points into the field and must not outlive it.
const RpcPrimitiveField* AsPrimitive(const RpcFieldPtr& field) {
    return dynamic_cast<const RpcPrimitiveField*>(field.get());
}

// The name is the one quoted in the error text, which here is the internal step MakeField and not
// the remote method. An exception of another type is not caught and reaches the test framework,
// which reports it as a failure.
void ExpectUnexpectedFormat(const std::function<void()>& action, const std::string& name) {
    try {
        action();
        ADD_FAILURE() << "no error thrown";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x2720137u);
        EXPECT_EQ(Narrow(error.GetText()),
                  "Internal error: The response of remote call '" + name + "' has unexpected format.");
    }
}

TEST(RpcFieldTest, MakeFieldTable) {
    // The negative kinds are markers of this table alone. They select which class the created
    // field is cast to and are not passed to a field.
    struct Case {
        const char* Name;
        int32_t Kind; // -1: array, -2: struct
        const char* WrittenName;
    };
    // Both int and i4 give the kind kInt, and that is written as int. A value read as i4 therefore
    // goes out again under the other name.
    const Case cases[] = {
        {"void", RpcPrimitiveField::kVoid, "void"},
        {"bool", RpcPrimitiveField::kBool, "bool"},
        {"int", RpcPrimitiveField::kInt, "int"},
        {"i4", RpcPrimitiveField::kInt, "int"},
        {"double", RpcPrimitiveField::kDouble, "double"},
        {"string", RpcPrimitiveField::kString, "string"},
        {"base64", RpcPrimitiveField::kBase64, "base64"},
        {"dateTime.iso8601", RpcPrimitiveField::kDateTime, "dateTime.iso8601"},
        {"array", -1, "array"},
        {"struct", -2, "struct"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RpcFieldPtr field = RpcFieldFactory::MakeField(c.Name);
        ASSERT_TRUE(field);
        EXPECT_EQ(field->TypeName(), c.WrittenName);
        if (c.Kind == -1) {
            auto* array = dynamic_cast<RpcArrayField*>(field.get());
            ASSERT_TRUE(array);
            // The factory decides the type and nothing more: containers start without children and
            // primitives with an empty text.
            EXPECT_TRUE(array->GetElements().empty());
        } else if (c.Kind == -2) {
            auto* structure = dynamic_cast<RpcStructField*>(field.get());
            ASSERT_TRUE(structure);
            EXPECT_TRUE(structure->GetMembers().empty());
        } else {
            const auto* primitive = AsPrimitive(field);
            ASSERT_TRUE(primitive);
            EXPECT_EQ(primitive->GetType(), c.Kind);
            EXPECT_TRUE(primitive->GetValue().empty());
        }
    }
    // Names have to match exactly, so another case, a trailing blank or an empty name is refused.
    // The name "invalid", which TypeName can answer, cannot be turned back into a field either.
    for (const char* name : {"boolean", "nil", "Int", "", "string ", "i8", "invalid"}) {
        SCOPED_TRACE(name);
        ExpectUnexpectedFormat([&] { RpcFieldFactory::MakeField(name); }, "MakeField");
    }
    // A primitive can be built with a kind outside the table. TypeName then answers a placeholder
    // instead of failing, both above and below the known range.
    EXPECT_EQ(RpcPrimitiveField(7, u"").TypeName(), "invalid");
    EXPECT_EQ(RpcPrimitiveField(-1, u"").TypeName(), "invalid");
}

TEST(RpcFieldTest, StructKeepsFirstMemberAndAnswersTextOfPrimitivesOnly) {
    RpcStructField structure;
    structure.SetMember(u"b", Primitive(RpcPrimitiveField::kString, u"first"));
    // The second value for the same name is dropped, so a repeated member in a document cannot
    // override the first.
    structure.SetMember(u"b", Primitive(RpcPrimitiveField::kString, u"second"));
    structure.SetMember(u"nested", std::make_unique<RpcStructField>());
    structure.SetMember(u"list", std::make_unique<RpcArrayField>());
    // U+00E9 sorts after "z"; a unit above the surrogates sorts after one below them.
    structure.SetMember(u"\u00e9", Primitive(RpcPrimitiveField::kInt, u"1"));
    structure.SetMember(u"A", Primitive(RpcPrimitiveField::kInt, u"2"));

    EXPECT_EQ(structure.GetMemberText(u"b"), u"first");
    // An array, a structure and an absent member all answer an empty text. A caller that has to
    // tell them apart must look at GetMembers.
    EXPECT_EQ(structure.GetMemberText(u"nested"), u"");
    EXPECT_EQ(structure.GetMemberText(u"list"), u"");
    EXPECT_EQ(structure.GetMemberText(u"absent"), u"");
    std::vector<WString> names;
    for (const auto& [name, value] : structure.GetMembers()) names.push_back(name);
    // Members come out by the value of their UTF-16 units and not in the order of insertion: A is
    // 41, b 62, l 6C, n 6E and U+00E9 is E9, all in hexadecimal. The writer's output shows the
    // same ordering.
    EXPECT_EQ(names, (std::vector<WString>{u"A", u"b", u"list", u"nested", u"\u00e9"}));
}

TEST(RpcFieldTest, MessagesTreatNullParametersDifferently) {
    Vaultix::RpcRequestMessage request(u"M");
    // A request keeps the null entry and counts it, so the size is 2, whereas the response below
    // drops it and holds 1. Code that walks request parameters must expect null pointers.
    request.AddParam(nullptr);
    request.AddParam(Primitive(RpcPrimitiveField::kInt, u"1"));
    EXPECT_EQ(request.GetParams().size(), 2u);

    RpcResponseMessage response;
    // Before a fault is read both fault texts are empty, and they stay empty when a fault is
    // ignored for its shape.
    EXPECT_TRUE(response.GetFaultCode().empty());
    EXPECT_TRUE(response.GetFaultString().empty());
    response.AddParam(nullptr);
    response.AddParam(Primitive(RpcPrimitiveField::kInt, u"1"));
    EXPECT_EQ(response.GetParams().size(), 1u);
}

// The serializer works on the caller's vector, so body holds the document once WriteRequest has
// returned. The bytes are copied unchanged, which makes the result UTF-8 text.
std::string WriteDocument(const Vaultix::RpcRequestMessage& request) {
    std::vector<uint8_t> body;
    Backup::Online::XmlRequestSerializer serializer(body);
    Backup::Online::WriteRequest(serializer, request);
    return std::string(body.begin(), body.end());
}

TEST(XmlRpcWriteTest, RequestDocumentGoldenText) {
    Vaultix::RpcRequestMessage request(u"CreateAccountCertificates");
    request.AddParam(Primitive(RpcPrimitiveField::kBase64, u"Y2lwaGVy"));
    // This null entry leaves no trace in the expected text, which has three param elements for
    // four added parameters.
    request.AddParam(nullptr);
    auto array = std::make_unique<RpcArrayField>();
    array->Add(Primitive(RpcPrimitiveField::kInt, u"7"));
    array->Add(Primitive(RpcPrimitiveField::kString, u"a<b&c"));
    request.AddParam(std::move(array));
    auto structure = std::make_unique<RpcStructField>();
    // Added as z and then a, but expected as a and then z, because the structure sorts its
    // members.
    structure->SetMember(u"z", Primitive(RpcPrimitiveField::kBool, u"1"));
    structure->SetMember(u"a", std::make_unique<RpcArrayField>());
    request.AddParam(std::move(structure));

    // The CRLF and the indent of two blanks per level stand before each element, so the document
    // ends without a line break. Text stays on the line of its tags, since added blanks would
    // become part of the value, and a container without children is written as one empty tag.
    const std::string expected = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                                 "\r\n<methodCall>"
                                 "\r\n  <methodName>CreateAccountCertificates</methodName>"
                                 "\r\n  <params>"
                                 "\r\n    <param>"
                                 "\r\n      <value>"
                                 "\r\n        <base64>Y2lwaGVy</base64>"
                                 "\r\n      </value>"
                                 "\r\n    </param>"
                                 "\r\n    <param>"
                                 "\r\n      <value>"
                                 "\r\n        <array>"
                                 "\r\n          <data>"
                                 "\r\n            <value>"
                                 "\r\n              <int>7</int>"
                                 "\r\n            </value>"
                                 "\r\n            <value>"
                                 "\r\n              <string>a&lt;b&amp;c</string>"
                                 "\r\n            </value>"
                                 "\r\n          </data>"
                                 "\r\n        </array>"
                                 "\r\n      </value>"
                                 "\r\n    </param>"
                                 "\r\n    <param>"
                                 "\r\n      <value>"
                                 "\r\n        <struct>"
                                 "\r\n          <member>"
                                 "\r\n            <name>a</name>"
                                 "\r\n            <value>"
                                 "\r\n              <array>"
                                 "\r\n                <data/>"
                                 "\r\n              </array>"
                                 "\r\n            </value>"
                                 "\r\n          </member>"
                                 "\r\n          <member>"
                                 "\r\n            <name>z</name>"
                                 "\r\n            <value>"
                                 "\r\n              <bool>1</bool>"
                                 "\r\n            </value>"
                                 "\r\n          </member>"
                                 "\r\n        </struct>"
                                 "\r\n      </value>"
                                 "\r\n    </param>"
                                 "\r\n  </params>"
                                 "\r\n</methodCall>";
    EXPECT_EQ(WriteDocument(request), expected);
}

TEST(XmlRpcWriteTest, RequestWithoutParametersAndWideMethodName) {
    // U+00E9 has to become the two UTF-8 bytes C3 A9. The element for the parameters is written
    // even when there are none.
    Vaultix::RpcRequestMessage request(u"Get\u00e9");
    EXPECT_EQ(WriteDocument(request), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                                      "\r\n<methodCall>"
                                      "\r\n  <methodName>Get\xc3\xa9</methodName>"
                                      "\r\n  <params/>"
                                      "\r\n</methodCall>");
}

// The bytes are a local copy that lives until ReadResponse has returned, so the stream can read
// from them throughout. Whatever was read is left in response, also when the answer is false.
bool Read(const std::string& document, RpcResponseMessage& response) {
    const std::vector<uint8_t> bytes(document.begin(), document.end());
    BlobInputStream input(bytes);
    return ReadResponse(input, response);
}

// Puts the declaration and the expected root around the content. Rows that need another root or no
// XML at all spell out their whole document instead.
std::string Response(const std::string& inner) {
    return "<?xml version=\"1.0\"?>\n<methodResponse>" + inner + "</methodResponse>";
}

TEST(XmlRpcReadTest, ResponseTable) {
    struct Case {
        const char* Name;
        std::string Document;
        bool Answer;
        const char* FaultCode;
        const char* FaultString;
        std::vector<std::string> Params; // "<type name>:<text>" of each parameter
    };
    // A part of the wrong shape costs only that part: an untyped value followed by an int leaves
    // the single parameter "int:5", and the read still answers true. False is reserved for
    // documents with another root or without readable XML. Text split by a child element is joined
    // without the child, so a<b/>c gives "ac".
    const Case cases[] = {
        {"fault with int code and string text",
         Response("<fault><value><struct>"
                  "<member><name>faultCode</name><value><int>4</int></value></member>"
                  "<member><name>faultString</name><value><string>Too many</string></value></member>"
                  "</struct></value></fault>"),
         true,
         "4",
         "Too many",
         {}},
        {"fault with i4 code, members in other order, blanks around",
         Response("\n <fault>\n  <value>\n   <struct>\n"
                  "    <member> <name>faultString</name> <value><string>x</string></value> </member>\n"
                  "    <member> <name>faultCode</name> <value><i4>41025838</i4></value> </member>\n"
                  "   </struct>\n  </value>\n </fault>\n"),
         true,
         "41025838",
         "x",
         {}},
        {"fault value that is not a structure is ignored",
         Response("<fault><value><string>oops</string></value></fault>"),
         true,
         "",
         "",
         {}},
        {"fault with two children is ignored",
         Response("<fault><value><struct/></value><value><struct/></value></fault>"),
         true,
         "",
         "",
         {}},
        {"one string parameter",
         Response("<params><param><value><string>addr</string></value></param></params>"),
         true,
         "",
         "",
         {"string:addr"}},
        {"an untyped value is skipped",
         Response("<params><param><value>plain</value></param>"
                  "<param><value><int>5</int></value></param></params>"),
         true,
         "",
         "",
         {"int:5"}},
        {"a value with two type elements is skipped",
         Response("<params><param><value><int>1</int><int>2</int></value></param></params>"),
         true,
         "",
         "",
         {}},
        {"a param with another element than value is skipped",
         Response("<params><param><values><int>1</int></values></param></params>"),
         true,
         "",
         "",
         {}},
        {"text pieces around a child element are joined",
         Response("<params><param><value><string>a<b/>c</string></value></param></params>"),
         true,
         "",
         "",
         {"string:ac"}},
        {"unknown children of the root are ignored",
         Response("<extra/><params><param><value><double>1.5</double></value></param></params>"),
         true,
         "",
         "",
         {"double:1.5"}},
        {"empty response", Response(""), true, "", "", {}},
        {"a root that is not methodResponse",
         "<methodCall><params><param><value><int>1</int></value></param></params></methodCall>",
         false,
         "",
         "",
         {}},
        {"an HTML page",
         "<html><head><title>502 Bad Gateway</title></head><body>Bad gateway</body></html>",
         false,
         "",
         "",
         {}},
        {"not XML at all", "Bad gateway\n", false, "", "", {}},
        {"empty body", "", false, "", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new message for each row, because reading adds parameters to the message it is given.
        RpcResponseMessage response;
        EXPECT_EQ(Read(c.Document, response), c.Answer);
        EXPECT_EQ(Narrow(response.GetFaultCode()), c.FaultCode);
        EXPECT_EQ(Narrow(response.GetFaultString()), c.FaultString);
        std::vector<std::string> params;
        for (const auto& param : response.GetParams()) {
            const auto* primitive = AsPrimitive(param);
            // A container would appear as its type name with a question mark, so one turning up
            // where a primitive is expected shows in the comparison.
            params.push_back(param->TypeName() + ":" + (primitive ? Narrow(primitive->GetValue()) : "?"));
        }
        EXPECT_EQ(params, c.Params);
    }
}

TEST(XmlRpcReadTest, UnknownTypeNameThrows) {
    // Type names that the factory does not know are not skipped like badly shaped values. The
    // exception passes through Read, so a caller has to handle it besides the answer false.
    for (const char* type : {"boolean", "nil", "Struct"}) {
        SCOPED_TRACE(type);
        const std::string document = Response("<params><param><value><array><data><value><int>1</int></value>"
                                              "<value><" +
                                              std::string(type) + ">1</" + type +
                                              "></value>"
                                              "</data></array></value></param></params>");
        RpcResponseMessage response;
        ExpectUnexpectedFormat([&] { Read(document, response); }, "MakeField");
        // The first array element is valid, yet nothing of the parameter is kept: the array is
        // added to the response only after it has been read completely.
        EXPECT_TRUE(response.GetParams().empty());
    }
}

TEST(XmlRpcReadTest, NestedValuesRoundTrip) {
    Vaultix::RpcRequestMessage request(u"M");
    auto outer = std::make_unique<RpcArrayField>();
    outer->Add(Primitive(RpcPrimitiveField::kBase64, u"QUJD"));
    auto inner = std::make_unique<RpcArrayField>();
    // Leading and double blanks, markup characters and a line feed must all survive, although the
    // writer puts its own blanks and line breaks between the elements around this text.
    inner->Add(Primitive(RpcPrimitiveField::kString, u"  two  blanks & <tag>\nline"));
    inner->Add(Primitive(RpcPrimitiveField::kDateTime, u"20261214T12:00:00"));
    auto structure = std::make_unique<RpcStructField>();
    structure->SetMember(u"k\u00fc", Primitive(RpcPrimitiveField::kInt, u"-3"));
    inner->Add(std::move(structure));
    outer->Add(std::move(inner));
    outer->Add(std::make_unique<RpcArrayField>());
    request.AddParam(std::move(outer));

    // The request's params, read back as a response's params.
    std::string document = WriteDocument(request);
    // The request's parameter block is cut out and put under a response root, because ReadResponse
    // does not accept methodCall. The search finds the right tag since markup inside values is
    // escaped.
    const size_t start = document.find("<params>");
    // The 9 is the length of "</params>", so the closing tag is part of the cut.
    const size_t end = document.find("</params>") + 9;
    RpcResponseMessage response;
    ASSERT_TRUE(Read(Response(document.substr(start, end - start)), response));

    ASSERT_EQ(response.GetParams().size(), 1u);
    const auto* array = dynamic_cast<const RpcArrayField*>(response.GetParams()[0].get());
    ASSERT_TRUE(array);
    const auto& elements = array->GetElements();
    // The sizes are asserted before elements are indexed here and in the nested array, so a lost
    // element ends the test instead of reading past the end.
    ASSERT_EQ(elements.size(), 3u);
    ASSERT_TRUE(AsPrimitive(elements[0]));
    EXPECT_EQ(AsPrimitive(elements[0])->GetType(), RpcPrimitiveField::kBase64);
    EXPECT_EQ(AsPrimitive(elements[0])->GetValue(), u"QUJD");
    const auto* nested = dynamic_cast<const RpcArrayField*>(elements[1].get());
    ASSERT_TRUE(nested);
    ASSERT_EQ(nested->GetElements().size(), 3u);
    EXPECT_EQ(AsPrimitive(nested->GetElements()[0])->GetValue(), u"  two  blanks & <tag>\nline");
    EXPECT_EQ(AsPrimitive(nested->GetElements()[1])->GetType(), RpcPrimitiveField::kDateTime);
    const auto* member = dynamic_cast<const RpcStructField*>(nested->GetElements()[2].get());
    ASSERT_TRUE(member);
    // Checks the member name as well as the value: if U+00FC were damaged on the way, the lookup
    // would answer an empty text.
    EXPECT_EQ(member->GetMemberText(u"k\u00fc"), u"-3");
    const auto* empty = dynamic_cast<const RpcArrayField*>(elements[2].get());
    ASSERT_TRUE(empty);
    // An empty array is kept as an element of its own; dropping it would shift the positions of
    // the elements after it.
    EXPECT_TRUE(empty->GetElements().empty());
}

TEST(XmlRpcReadTest, MalformedShapesLeaveContainersEmpty) {
    RpcResponseMessage response;
    // The first array has two data elements and the second has a list in place of data. Neither is
    // an error for the read, so the whole document still answers true.
    ASSERT_TRUE(
        Read(Response("<params>"
                      "<param><value><array><data/><data/></array></value></param>"
                      "<param><value><array><list><value><int>1</int></value></list></array></value></param>"
                      "<param><value><struct>"
                      "<member><name>one</name></member>"
                      "<member><name>a</name><value><int>1</int></value><value><int>2</int></value></member>"
                      "<member><name></name><value><int>3</int></value></member>"
                      "<member><name>b</name><value>untyped</value></member>"
                      "<member><value><int>4</int></value><name>c</name></member>"
                      "<member><name>n</name><name>m</name></member>"
                      "</struct></value></param>"
                      "</params>"),
             response));
    // The containers themselves remain as parameters and lose only their contents, so the
    // positions of the three are preserved.
    ASSERT_EQ(response.GetParams().size(), 3u);
    EXPECT_TRUE(dynamic_cast<const RpcArrayField*>(response.GetParams()[0].get())->GetElements().empty());
    EXPECT_TRUE(dynamic_cast<const RpcArrayField*>(response.GetParams()[1].get())->GetElements().empty());
    const auto* structure = dynamic_cast<const RpcStructField*>(response.GetParams()[2].get());
    ASSERT_TRUE(structure);
    // Only a member of exactly a non-empty name and a typed value counts (in either order).
    ASSERT_EQ(structure->GetMembers().size(), 1u);
    // Of the six members, the others have no value, two values, an empty name, an untyped value or
    // two names and no value. The one kept has its value before its name.
    EXPECT_EQ(structure->GetMemberText(u"c"), u"4");
}

// Builds a parameter of the given depth, counting the innermost int as one level. The loop
// therefore runs depth - 1 times: a depth of 3 gives two arrays around the int, and a depth of 1
// the bare int.
std::string NestedArrays(uint32_t depth) {
    std::string open;
    std::string close;
    for (uint32_t i = 1; i < depth; ++i) {
        open += "<value><array><data>";
        close = "</data></array></value>" + close;
    }
    return Response("<params><param>" + open + "<value><int>1</int></value>" + close + "</param></params>");
}

TEST(XmlRpcReadTest, NestingIsBounded) {
    {
        RpcResponseMessage response;
        ASSERT_TRUE(Read(NestedArrays(Backup::Online::kMaxRpcValueDepth), response));
        ASSERT_EQ(response.GetParams().size(), 1u);
        const Vaultix::RpcField* field = response.GetParams()[0].get();
        // Starts at 1 for the int at the bottom and adds one for each array passed on the way
        // down, the same way NestedArrays counts.
        uint32_t levels = 1;
        while (const auto* array = dynamic_cast<const RpcArrayField*>(field)) {
            ASSERT_EQ(array->GetElements().size(), 1u);
            field = array->GetElements()[0].get();
            ++levels;
        }
        EXPECT_EQ(levels, Backup::Online::kMaxRpcValueDepth);
    }
    {
        RpcResponseMessage response;
        // One level more fails the whole read, and no shortened parameter is left behind. Together
        // with the block above this pins the limit as inclusive.
        EXPECT_FALSE(Read(NestedArrays(Backup::Online::kMaxRpcValueDepth + 1), response));
        EXPECT_TRUE(response.GetParams().empty());
    }
    {
        // The same bound inside a fault's structure.
        std::string open;
        std::string close;
        // This loop starts at 0 and so builds as many structures as the limit allows. The int
        // inside them is the one level too many.
        for (uint32_t i = 0; i < Backup::Online::kMaxRpcValueDepth; ++i) {
            open += "<value><struct><member><name>m</name>";
            close = "</member></struct></value>" + close;
        }
        RpcResponseMessage response;
        EXPECT_FALSE(
            Read(Response("<fault>" + open + "<value><int>1</int></value>" + close + "</fault>"), response));
        EXPECT_TRUE(response.GetFaultCode().empty());
    }
}

TEST(XmlRpcReadTest, VisitingWithoutAnElementIsReported) {
    // The capture has to exist before the visits, since it is what records their assertion
    // reports.
    RuntimeTest::AssertCapture capture;
    Backup::Online::RpcFieldParser parser(nullptr);
    // Without an element ParseValue quietly answers null. The three reports expected below come
    // from the three visits, so a report from this call would make a fourth and fail the
    // comparison.
    EXPECT_EQ(parser.ParseValue(), nullptr);
    RpcPrimitiveField primitive(RpcPrimitiveField::kString, u"kept");
    parser.VisitPrimitive(primitive);
    RpcArrayField array;
    parser.VisitArray(array);
    RpcStructField structure;
    parser.VisitStruct(structure);
    EXPECT_EQ(capture.Conditions(), (std::vector<std::string>{"Child", "Child", "Child"}));
    // A visit without an element leaves its field as it was: the text given at construction is
    // still there and the containers are still empty.
    EXPECT_EQ(primitive.GetValue(), u"kept");
    EXPECT_TRUE(array.GetElements().empty());
    EXPECT_TRUE(structure.GetMembers().empty());
}

TEST(BlobStreamTest, ReadsAndWritesTheCallersBytes) {
    std::vector<uint8_t> blob;
    Backup::Online::BlobOutputStream output(blob);
    // Starts at a value that the call cannot produce for three bytes, so the 3 below has to come
    // from Write.
    uint64_t written = 99;
    output.Write("abc", 3, written);
    EXPECT_EQ(written, 3u);
    output.Write("de", 2, written);
    // The second write goes after the first, and the bytes are in the caller's vector without a
    // flush or close.
    EXPECT_EQ(std::string(blob.begin(), blob.end()), "abcde");

    BlobInputStream input(blob);
    char buffer[4] = {};
    uint64_t read = 0;
    // Five bytes read in pieces of four give the counts 4, 1 and 0. A short count is not a
    // failure, and the end shows as 0 with HasError still false.
    input.Read(buffer, 4, read);
    EXPECT_EQ(read, 4u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    input.Read(buffer, 4, read);
    EXPECT_EQ(read, 1u);
    // The read delivered one byte, so just the first place of the buffer is checked; the rest does
    // not belong to this read.
    EXPECT_EQ(buffer[0], 'e');
    input.Read(buffer, 4, read);
    EXPECT_EQ(read, 0u);
    EXPECT_FALSE(input.HasError());

    RuntimeTest::AssertCapture capture;
    BlobInputStream again(blob);
    // A null buffer is reported by an assertion and reads nothing. The position does not move
    // either, which the next read shows by still delivering the first byte.
    again.Read(nullptr, 1, read);
    EXPECT_EQ(read, 0u);
    EXPECT_TRUE(capture.Saw("buffer"));
    again.Read(buffer, 1, read);
    EXPECT_EQ(buffer[0], 'a');
}

TEST(HttpRpcExecutorTest, UnreadableReplyCarriesTheHttpErrorFrom400On) {
    struct Row {
        int32_t status;
        uint32_t reason; // 0: Execute answers false
    };
    // The rows 399 and 400 pin the border: below it an unreadable body is the plain answer false,
    // from it on an error whose reason depends on the status.
    const Row rows[] = {{200, 0}, {399, 0}, {400, 0x247000A}, {401, 0x247000B}, {503, 0x2470012}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        // Shared between the test and the transport, because the transport is moved into the
        // executor and the test still has to see what was posted.
        auto script = std::make_shared<AccountTest::TransportScript>();
        script->Replies.push_back(AccountTest::Answer(row.status, "<html>not XML-RPC</html>"));
        Backup::Online::HttpRpcExecutor executor(std::make_unique<AccountTest::FakeTransport>(script));
        Vaultix::RpcRequestMessage request(u"CreateAccountCertificates");
        RpcResponseMessage response;
        if (row.reason == 0) {
            EXPECT_FALSE(executor.Execute(request, response));
            continue;
        }
        const Common::Error error = CloudTest::Thrown([&] { executor.Execute(request, response); });
        // The outer code is the one ExpectUnexpectedFormat checks for a badly formed response, and
        // the HTTP error hangs below it as the reason. Both have to be there, in this order.
        EXPECT_EQ(CloudTest::Codes(error), (std::vector<uint32_t>{0x2720137, row.reason}));
        // GetNumber is compared as an unsigned 64-bit value, so the signed status of the row is
        // converted first.
        EXPECT_EQ(error.GetReason().GetNumber("status"), static_cast<uint64_t>(row.status));
        // The request was posted once, marked as carrying a secret.
        ASSERT_EQ(script->Posted.size(), 1u);
        EXPECT_TRUE(script->Posted[0].SecretBody);
    }
}

} // namespace
