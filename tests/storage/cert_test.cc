// Loading the client certificate file and reading the client identity from its subject.
#include "storage/cert.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "file/file_errors.h"
#include "support/test_certs.h"

namespace {

using StorageFake::MakeCertificate;
using StorageFake::MemoryFileOf;
using StorageFake::Subject;
using StorageFake::TestCertificate;

// The base error of an OpenSSL-chained failure sits at the end of the chain.
uint32_t LastCode(const Common::Error& error) {
    uint32_t code = 0;
    for (const Common::ErrorInfo* info = error.GetInfo(); info != nullptr; info = info->Reason)
        code = info->Code;
    return code;
}

const TestCertificate& Client() {
    static const TestCertificate made = MakeCertificate({{"CN", "12#john::office"}});
    return made;
}

struct LoadCase {
    const char* name;
    std::function<std::string()> file;
    uint32_t code; // 0: loads
};

TEST(StorageCertificate, LoadTable) {
    const TestCertificate rsa = MakeCertificate({{"CN", "7#ann"}}, true);
    const TestCertificate other = MakeCertificate({{"CN", "other"}});
    const std::vector<LoadCase> cases = {
        {"certificate then key", [] { return Client().certificatePem + Client().keyPem; }, 0},
        {"key before certificate", [] { return Client().keyPem + Client().certificatePem; }, 0},
        {"a line beginning with a zero byte first",
         [] { return std::string("\0 exported\n", 11) + Client().certificatePem + Client().keyPem; }, 0},
        {"RSA key", [&] { return rsa.certificatePem + rsa.keyPem; }, 0},
        {"key of another certificate", [&] { return Client().certificatePem + other.keyPem; },
         Vaultix::kErrorCertificate},
        {"certificate only", [] { return Client().certificatePem; }, Vaultix::kErrorPrivateKey},
        {"encrypted key", [] { return Client().certificatePem + Client().keyPemEncrypted; },
         Vaultix::kErrorPrivateKey},
        {"key only", [] { return Client().keyPem; }, Vaultix::kErrorCertificate},
        {"garbage", [] { return std::string("-----BEGIN CERTIFICATE-----\nnot base64 at all\n"); },
         Vaultix::kErrorCertificate},
        {"empty", [] { return std::string(); }, Vaultix::kErrorCertificate},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<rio_file> file = MemoryFileOf(c.file());
        if (c.code == 0) {
            std::unique_ptr<Network::CertificateObject> loaded = Vaultix::LoadCertificate(*file);
            ASSERT_NE(loaded, nullptr);
            EXPECT_TRUE(loaded->HasPrivateKey());
            std::vector<uint8_t> pem;
            loaded->GetCertificate(pem, Network::kCertificatePem);
            EXPECT_FALSE(pem.empty());
        } else {
            try {
                Vaultix::LoadCertificate(*file);
                ADD_FAILURE() << "loaded";
            } catch (const Common::Error& error) {
                EXPECT_EQ(LastCode(error), c.code) << Common::FormatErrorUtf8(error);
            }
        }
    }
}

// A file of `size` bytes (as Size says) that yields newlines without end and counts what was read
// from it: a device, a pipe, a file that grows.
class EndlessFile : public si_file {
public:
    explicit EndlessFile(uint64_t size) : m_size(size) {}
    void Read(void* buffer, uint64_t size, uint64_t& read) override {
        std::memset(buffer, '\n', size);
        read = size;
        m_read += size;
    }
    void Rewind() override {}
    uint64_t Size() override { return m_size; }
    uint64_t BytesRead() const { return m_read; }

private:
    uint64_t m_size;
    uint64_t m_read = 0;
};

// The message of a refused certificate file, and that it is 0x303EB.
std::u16string Refusal(si_file& file, const Common::WString& name) {
    try {
        Vaultix::LoadCertificate(file, name);
        ADD_FAILURE() << "loaded";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), Vaultix::kErrorCertificate) << Common::FormatErrorUtf8(error);
        return error.GetText();
    }
    return {};
}

// A certificate file holds at most 1 MiB: at the bound it loads (read once, linearly, however it
// is cut into lines); past it, it is refused with its size and name, before a byte is read when
// its size tells, and after the bound when it does not (a stream without end).
TEST(StorageCertificate, FileSizeBound) {
    const std::string pem = Client().certificatePem + Client().keyPem;
    const uint64_t bound = Vaultix::kMaxCertificateFileSize;
    ASSERT_EQ(bound, 1048576u);
    // Empty lines before the blocks: the shape that costs most per byte.
    std::unique_ptr<rio_file> at = MemoryFileOf(std::string(bound - pem.size(), '\n') + pem);
    EXPECT_NE(Vaultix::LoadCertificate(*at, u"at.pem"), nullptr);

    std::unique_ptr<rio_file> past = MemoryFileOf(std::string(bound - pem.size() + 1, '\n') + pem);
    past->Seek(7);
    EXPECT_EQ(
        Refusal(*past, u"/tmp/past.pem"),
        u"The certificate file '/tmp/past.pem' is 1048577 bytes long; a certificate file may hold at most "
        u"1048576 bytes.");
    EXPECT_EQ(past->SeekRel(0), 7); // refused as it stood: nothing read, nothing moved

    EndlessFile huge(100u << 20); // 100 MiB: refused at once
    EXPECT_EQ(Refusal(huge, u"huge.pem"),
              u"The certificate file 'huge.pem' is 104857600 bytes long; a certificate file may hold at most "
              u"1048576 bytes.");
    EXPECT_EQ(huge.BytesRead(), 0u);

    EndlessFile stream(0); // no size: read up to one byte past the bound
    EXPECT_EQ(Refusal(stream, {}),
              u"The certificate file is more than 1048576 bytes long; a certificate file may hold at most "
              u"1048576 bytes.");
    EXPECT_EQ(stream.BytesRead(), bound + 1);
}

// A file that delivers its text in pieces of at most `piece` bytes, then fails its next read.
class FailingFile : public si_file {
public:
    FailingFile(std::string text, size_t piece) : m_text(std::move(text)), m_piece(piece) {}
    void Read(void* buffer, uint64_t size, uint64_t& read) override {
        read = 0;
        if (m_at == m_text.size()) {
            SetLastError(Common::Error(TRACE_LOCATION, FileError::Read));
            return;
        }
        read = std::min<uint64_t>({size, m_piece, m_text.size() - m_at});
        std::memcpy(buffer, m_text.data() + m_at, read);
        m_at += read;
    }
    void Rewind() override { m_at = 0; }
    uint64_t Size() override { return m_text.size(); }

private:
    std::string m_text;
    size_t m_piece;
    size_t m_at = 0;
};

// A file that fails while it is read is refused with the file's error chained on, even when all
// of a good certificate and key came (in several pieces) before the failure.
TEST(StorageCertificate, AFailedReadIsRefusedWithTheFilesError) {
    const std::string pem = Client().certificatePem + Client().keyPem;
    FailingFile failing(pem, 1000);
    try {
        Vaultix::LoadCertificate(failing, u"failing.pem");
        ADD_FAILURE() << "loaded";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), Vaultix::kErrorCertificate) << Common::FormatErrorUtf8(error);
        EXPECT_EQ(LastCode(error), static_cast<uint32_t>(FileError::Read)) << Common::FormatErrorUtf8(error);
    }
}

// The copy of the file the certificate and key are read from is cleared on every way out: after
// a load, after a refusal of what was read, after a failed read and past the bound.
TEST(StorageCertificate, TheCopyIsClearedOnEveryWayOut) {
    const TestCertificate other = MakeCertificate({{"CN", "other"}});
    struct WipeCase {
        const char* name;
        std::function<std::unique_ptr<si_file>()> file;
        bool loads;
    };
    const std::vector<WipeCase> cases = {
        {"loaded", [] { return MemoryFileOf(Client().certificatePem + Client().keyPem); }, true},
        {"key of another certificate", [&] { return MemoryFileOf(Client().certificatePem + other.keyPem); },
         false},
        {"no key", [] { return MemoryFileOf(Client().certificatePem); }, false},
        {"failed read",
         [] { return std::make_unique<FailingFile>(Client().certificatePem + Client().keyPem, 1000); },
         false},
        {"past the bound", [] { return std::make_unique<EndlessFile>(0); }, false},
    };
    for (const WipeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<si_file> file = c.file();
        std::vector<uint8_t> copy;
        try {
            EXPECT_NE(Vaultix::Detail::LoadCertificate(*file, u"wiped.pem", copy), nullptr);
            EXPECT_TRUE(c.loads);
        } catch (const Common::Error& error) {
            EXPECT_FALSE(c.loads) << Common::FormatErrorUtf8(error);
        }
        ASSERT_EQ(copy.size(), Vaultix::kMaxCertificateFileSize + 1);
        EXPECT_EQ(std::count(copy.begin(), copy.end(), 0), static_cast<std::ptrdiff_t>(copy.size()));
    }
}

struct SubjectCase {
    const char* name;
    Subject subject;
    bool fails;
    Vaultix::ClientInfo expected;
};

TEST(StorageCertificate, SubjectTable) {
    const std::vector<SubjectCase> cases = {
        {"brand, user and subaccount",
         {{"CN", "12#john::office"}},
         false,
         {u"office", u"12", u"john", u"", 0}},
        {"no subaccount", {{"CN", "12#john"}}, false, {u"", u"12", u"john", u"", 0}},
        {"brand at the lower bound", {{"CN", "1#a"}}, false, {u"", u"1", u"a", u"", 0}},
        {"brand at the upper bound", {{"CN", "9999#a"}}, false, {u"", u"9999", u"a", u"", 0}},
        {"brand 0", {{"CN", "0#john"}}, true, {}},
        {"brand past the bound", {{"CN", "10000#john"}}, true, {}},
        {"brand not a number", {{"CN", "x1#john"}}, true, {}},
        {"plain common name", {{"CN", "john"}}, false, {u"", u"", u"", u"", 0}},
        {"unstructuredName",
         {{"CN", "john"}, {"unstructuredName", "office"}},
         false,
         {u"office", u"", u"john", u"", 0}},
        {"web access client", {{"CN", "Web access client"}}, false, {u"", u"", u"", u"", 1}},
        {"web access client with unstructuredName",
         {{"CN", "Web access client"}, {"unstructuredName", "x"}},
         false,
         {u"", u"", u"", u"", 1}},
        {"e-mail",
         {{"CN", "3#m::s"}, {"emailAddress", "m@example.org"}},
         false,
         {u"s", u"3", u"m", u"m@example.org", 0}},
        {"long attribute name", {{"commonName", "5#u"}}, false, {u"", u"5", u"u", u"", 0}},
        {"later separators stay in the values",
         {{"CN", "4#a#b::c::d"}},
         false,
         {u"c::d", u"4", u"a#b", u"", 0}},
        // Attributes are read by their identifiers: text that looks like an attribute in another
        // value is not one, and a value may hold a slash.
        {"CN= inside another value",
         {{"OU", "xCN=99#evil"}, {"CN", "12#jo/hn::x"}},
         false,
         {u"x", u"12", u"jo/hn", u"", 0}},
        {"no common name", {{"OU", "unit"}}, true, {}},
    };
    for (const SubjectCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TestCertificate made = MakeCertificate(c.subject);
        std::unique_ptr<rio_file> file = MemoryFileOf(made.certificatePem + made.keyPem);
        std::unique_ptr<Network::CertificateObject> loaded = Vaultix::LoadCertificate(*file);
        if (c.fails) {
            try {
                Vaultix::ExtractInfoFromCert(*loaded);
                ADD_FAILURE() << "no error";
            } catch (const Common::Error& error) {
                EXPECT_EQ(error.GetCode(), FileError::NotSupported);
                EXPECT_EQ(error.GetText(), u"The operation is not supported.");
            }
            continue;
        }
        const Vaultix::ClientInfo info = Vaultix::ExtractInfoFromCert(*loaded);
        EXPECT_EQ(info.Brand, c.expected.Brand);
        EXPECT_EQ(info.User, c.expected.User);
        EXPECT_EQ(info.Subaccount, c.expected.Subaccount);
        EXPECT_EQ(info.Email, c.expected.Email);
        EXPECT_EQ(info.AdminMode, c.expected.AdminMode);
    }
}

} // namespace
