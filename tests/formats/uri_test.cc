#include "formats/uri.h"

#include <atomic>
#include <gtest/gtest.h>
#include <optional>
#include <thread>
#include <vector>

#include "assert_reports.h"
#include "core/error.h"
#include "formats/uri_impl.h"

namespace {

using Common::WString;

std::string Narrow(const WString& text) {
    std::string out;
    for (const char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

struct Components {
    const char16_t* Scheme;
    const char16_t* User;
    const char16_t* Host;
    int Port;
    const char16_t* Path;
    const char16_t* Query;
    const char16_t* Fragment;
};

struct Failure {
    uint32_t Code;
    const char16_t* Message;
    const char* Field;     // "string" or "symbol"; null: not checked
    const char16_t* Value; // the wide field's value; null: not checked
};

struct Case {
    const char* Text;                 // UTF-8
    std::optional<Components> Result; // set: the parse succeeds
    Failure Error;
};

void ExpectError(const Common::Error& e, const Failure& f) {
    EXPECT_EQ(e.GetCode(), f.Code);
    EXPECT_EQ(Narrow(e.GetText()), Narrow(f.Message));
    if (f.Field && f.Value) {
        const char16_t* value = e.GetWString(f.Field);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(Narrow(value), Narrow(f.Value));
    }
}

constexpr const char16_t* kInvalid = u"URI is invalid.";
constexpr const char16_t* kLeftOver = u"URI is invalid: Incorrect symbol encountered.";

// What the lexer makes of texts that are already URIs (after normalisation).
TEST(UriLexerTest, Table) {
    const Case cases[] = {
        {"file:/a/b", Components{u"file", u"", u"", -1, u"/a/b", u"", u""}, {}},
        {"file:a/b", Components{u"file", u"", u"", -1, u"a/b", u"", u""}, {}},
        {"file:", Components{u"file", u"", u"", -1, u"", u"", u""}, {}},
        {"svc://256.1.1.1/",
         std::nullopt,
         {0x260002, kInvalid, "string", u" IsIPV4Octet(octet1->getText()) "}},
        {"svc://1.2.3.456/",
         std::nullopt,
         {0x260002, kInvalid, "string", u" IsIPV4Octet(octet4->getText()) "}},
        {"svc://1.2.3/", Components{u"svc", u"", u"1.2.3", -1, u"/", u"", u""}, {}},
        {"svc://1.2.3.4/", Components{u"svc", u"", u"1.2.3.4", -1, u"/", u"", u""}, {}},
        {"svc://1.2.3.4x/", std::nullopt, {0x260002, kLeftOver, "string", u"x"}},
        {"svc://[]/p", Components{u"svc", u"", u"[]", -1, u"/p", u"", u""}, {}},
        {"svc://[::1]/", std::nullopt, {0x260002, kInvalid, nullptr, nullptr}},
        {"svc://me:secret@h", Components{u"svc", u"me", u"h", -1, u"", u"", u""}, {}},
        {"svc://@h", Components{u"svc", u"", u"h", -1, u"", u"", u""}, {}},
        {"svc://h:8080", Components{u"svc", u"", u"h", 8080, u"", u"", u""}, {}},
        {"svc://h/p?a/b?c#x?y", Components{u"svc", u"", u"h", -1, u"/p", u"a/b?c", u"x?y"}, {}},
        {"svc://h\\p\\q", Components{u"svc", u"", u"h", -1, u"\\p\\q", u"", u""}, {}},
        {"svc:\\\\h\\p", Components{u"svc", u"", u"h", -1, u"\\p", u"", u""}, {}},
        {"svc://h/a[1]", std::nullopt, {0x260002, kLeftOver, "string", u"["}},
        {"x:y", std::nullopt, {0x260002, kInvalid, nullptr, nullptr}},
        {"svc://H%41st", Components{u"svc", u"", u"hAst", -1, u"", u"", u""}, {}},
        {"SVC+x.1://h/%7e", Components{u"svc+x.1", u"", u"h", -1, u"/~", u"", u""}, {}},
        {"svc://h/\xC3\xA4", Components{u"svc", u"", u"h", -1, u"/\u00e4", u"", u""}, {}},
        // Ports: the 16-bit range only, leading zeros allowed.
        {"svc://h:", Components{u"svc", u"", u"h", 0, u"", u"", u""}, {}},
        {"svc://h:65535/", Components{u"svc", u"", u"h", 65535, u"/", u"", u""}, {}},
        {"svc://h:000080/", Components{u"svc", u"", u"h", 80, u"/", u"", u""}, {}},
        {"svc://h:65536/", std::nullopt, {0x260002, kInvalid, "string", u" IsPortNumber(p->getText()) "}},
        {"svc://h:4294967377/",
         std::nullopt,
         {0x260002, kInvalid, "string", u" IsPortNumber(p->getText()) "}},
        {"svc://h:99999999999999999999999/", std::nullopt, {0x260002, kInvalid, nullptr, nullptr}},
        {"svc://h/%ff",
         std::nullopt,
         {0x260003, u"Cannot convert the string while parsing URI.", nullptr, nullptr}},
        {"svc://h/a%zz", std::nullopt, {0x260002, kInvalid, nullptr, nullptr}},
        {"svc://h/a#b#c", std::nullopt, {0x260002, kLeftOver, "string", u"#"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        try {
            const UriImpl::LexedUri uri = Common::LexUri(c.Text, nullptr);
            ASSERT_TRUE(c.Result.has_value()) << "parsed";
            const Components& r = *c.Result;
            EXPECT_EQ(Narrow(uri.Scheme), Narrow(r.Scheme));
            EXPECT_EQ(Narrow(uri.User), Narrow(r.User));
            EXPECT_EQ(Narrow(uri.Host), Narrow(r.Host));
            EXPECT_EQ(uri.Port, r.Port);
            EXPECT_EQ(uri.Path, WString(r.Path));
            EXPECT_EQ(Narrow(uri.Query), Narrow(r.Query));
            EXPECT_EQ(Narrow(uri.Fragment), Narrow(r.Fragment));
        } catch (const Common::Error& e) {
            ASSERT_FALSE(c.Result.has_value()) << "failed with " << std::hex << e.GetCode();
            ExpectError(e, c.Error);
        }
    }
}

struct UriCase {
    const char16_t* Text;
    std::optional<Components> Result;
    Failure Error;
};

// Texts as the callers give them: local paths become "file:" URIs first.
TEST(UriTest, Table) {
    const UriCase cases[] = {
        {u"", std::nullopt, {0x260001, u"URI is empty.", nullptr, nullptr}},
        {u"/usr/local dir", Components{u"file", u"", u"", -1, u"/usr/local dir", u"", u""}, {}},
        {u"/", Components{u"file", u"", u"", -1, u"/", u"", u""}, {}},
        {u"D:\\Program Files\\x", Components{u"file", u"", u"", -1, u"D:\\Program Files\\x", u"", u""}, {}},
        {u"\\\\server\\share\\f", Components{u"file", u"", u"server", -1, u"\\share\\f", u"", u""}, {}},
        {u"//Host/share", Components{u"file", u"", u"host", -1, u"/share", u"", u""}, {}},
        {u"FTP://me:secret@Host/dir name/f?x=1",
         Components{u"ftp", u"me", u"host", -1, u"/dir name/f", u"x=1", u""},
         {}},
        {u"sMb://h/a%41", Components{u"smb", u"", u"h", -1, u"/aA", u"", u""}, {}},
        {u"my_app:x", Components{u"file", u"", u"", -1, u"my_app:x", u"", u""}, {}},
        {u"ab", Components{u"file", u"", u"", -1, u"ab", u"", u""}, {}},
        {u"relative/name #1", Components{u"file", u"", u"", -1, u"relative/name #1", u"", u""}, {}},
        {u"svc://Alpha:8443/p?q=1#f", Components{u"svc", u"", u"alpha", 8443, u"/p", u"q=1", u"f"}, {}},
        {u"svc://h:/p", Components{u"svc", u"", u"h", 0, u"/p", u"", u""}, {}},
        {u"svc://h/p", Components{u"svc", u"", u"h", -1, u"/p", u"", u""}, {}},
        {u"svc://h", Components{u"svc", u"", u"h", -1, u"", u"", u""}, {}},
        {u"https://h:99999/", std::nullopt, {0x260002, kInvalid, nullptr, nullptr}},
        {u"svc://h/a%zz", std::nullopt, {0x260002, kInvalid, nullptr, nullptr}},
        {u"svc://h/%ff",
         std::nullopt,
         {0x260003, u"Cannot convert the string while parsing URI.", nullptr, nullptr}},
        {u"svc://h/a#b#c", std::nullopt, {0x260002, kLeftOver, "string", u"#"}},
        {u"/tmp/100%", Components{u"file", u"", u"", -1, u"/tmp/100%", u"", u""}, {}},
        {u"C:\\50%\\x", Components{u"file", u"", u"", -1, u"C:\\50%\\x", u"", u""}, {}},
        {u"/t\u00e4st/\U0001F600", Components{u"file", u"", u"", -1, u"/t\u00e4st/\U0001F600", u"", u""}, {}},
    };
    for (const UriCase& c : cases) {
        SCOPED_TRACE(Narrow(c.Text));
        try {
            const Common::Uri uri(c.Text);
            ASSERT_TRUE(c.Result.has_value()) << "parsed";
            const Components& r = *c.Result;
            EXPECT_EQ(Narrow(uri.GetScheme()), Narrow(r.Scheme));
            EXPECT_EQ(Narrow(uri.GetUser()), Narrow(r.User));
            EXPECT_EQ(Narrow(uri.GetHost()), Narrow(r.Host));
            EXPECT_EQ(uri.GetPort(), r.Port);
            EXPECT_EQ(uri.GetPath(), WString(r.Path));
            EXPECT_EQ(Narrow(uri.GetQuery()), Narrow(r.Query));
            EXPECT_EQ(Narrow(uri.GetFragment()), Narrow(r.Fragment));
        } catch (const Common::Error& e) {
            ASSERT_FALSE(c.Result.has_value()) << "failed with " << std::hex << e.GetCode();
            ExpectError(e, c.Error);
        }
    }
}

TEST(UriTest, FailuresCarryTheirFields) {
    try {
        Common::Uri uri(u"svc://h/%ff");
        FAIL();
    } catch (const Common::Error& e) {
        ASSERT_NE(e.GetString("string"), nullptr);
        EXPECT_STREQ(e.GetString("string"), "/\xFF");
    }
    try {
        UriImpl::StringToHexDigit('g');
        FAIL();
    } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), 0x260005u);
        EXPECT_EQ(Narrow(e.GetText()), "Incorrect symbol after the percent sign (%) in URI.");
        EXPECT_EQ(WString(e.GetWString("symbol")), u"g");
    }
}

TEST(UriTest, EscapingByMask) {
    const std::string all = "a/\\?:&=+@%;# \"<>[]^`{}\x01\x7F\xC3\xA4!$'()*,-._|~";
    EXPECT_EQ(UriImpl::Escape(all, 0),
              "a%2f%5c%3f%3a%26%3d%2b%40%25%3b%23%20%22%3c%3e%5b%5d%5e%60%7b%7d%01%7f%c3%a4!$'()*,-._|~");
    EXPECT_EQ(UriImpl::Escape(all, 0x1FF),
              "a/\\?:&=+@%;%23%20%22%3c%3e%5b%5d%5e%60%7b%7d%01%7f%c3%a4!$'()*,-._|~");
    EXPECT_EQ(UriImpl::Escape("a b/c:d@e%f?g", UriImpl::kFtpMask), "a%20b/c:d@e%f?g");
    EXPECT_EQ(UriImpl::Unescape("%41%4a%4A%"), "AJJ%");
    EXPECT_EQ(UriImpl::Unescape("x%4"), "x%4");
    EXPECT_EQ(UriImpl::Unescape(UriImpl::Escape(all, 0)), all);

    const FormatsTest::AssertCapture reports;
    EXPECT_EQ(UriImpl::HexDigitChar(15), 'f');
    EXPECT_TRUE(reports.Conditions().empty());
    UriImpl::HexDigitChar(16);
    EXPECT_EQ(reports.Conditions(), std::vector<std::string>{"false"});
}

TEST(UriTest, ParsesOnManyThreadsAtOnce) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 500; ++i) {
                const std::string port = std::to_string((t * 1000 + i) % 65536);
                const WString text =
                    u"svc://Host" + WString(1, u'a' + t) + u":" + WString(port.begin(), port.end()) + u"/p";
                const Common::Uri uri(text);
                if (uri.GetHost() != u"host" + WString(1, u'a' + t) || uri.GetPort() != std::stoi(port) ||
                    uri.GetPath() != u"/p")
                    ++wrong;
                try {
                    Common::Uri bad(u"svc://1.2.3.999/");
                    ++wrong;
                } catch (const Common::Error&) {
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
