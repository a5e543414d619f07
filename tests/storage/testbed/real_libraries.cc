// The adapter against the real storage libraries and the testbed's storage server: run inside
// testbed/run, which provides the names, the trust (SSL_CERT_FILE) and the account's certificate
// ($KESTRIN_TESTBED_ACCOUNT_CERT). The program sits beside the libraries, which it loads from its
// own folder as the tool does.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "file/file_errors.h"
#include "module/simple_delay_load.h"
#include "storage/cert.h"
#include "storage/client.h"
#include "storage/environment.h"
#include "support/test_certs.h"

namespace {

using Vaultix::Client;

// Reads in binary so that the bytes arrive unchanged. A file that cannot be opened gives an empty
// string, not an error.
std::string ReadText(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Follows the Reason links from the outermost error to its cause, so index 0 is what the caller
// was told and index 1 the reason beneath it.
std::vector<uint32_t> Codes(const Common::Error& error) {
    std::vector<uint32_t> codes;
    for (const Common::ErrorInfo* info = error.GetInfo(); info != nullptr; info = info->Reason)
        codes.push_back(info->Code);
    return codes;
}

// Answers the one certificate it holds, and notes what it was asked.
struct Supplier : Client::CertificateStorage {
    // The log is borrowed: the vector must outlive the supplier, which the client owns. Here it is
    // the fixture's own member.
    explicit Supplier(std::unique_ptr<Network::CertificateObject> held, std::vector<std::string>* calls)
        : certificate(std::move(held)), log(calls) {}
    std::unique_ptr<Network::CertificateObject> GetCertificate(bool flag, std::string&) override {
        log->push_back(std::string("GetCertificate:") + (flag ? "1" : "0"));
        // Hands out a copy and keeps the original, so the supplier can be asked any number of
        // times.
        return certificate->Clone();
    }
    // Renewal gives the same certificate again, so it cannot turn a refusal into a success; the
    // log shows that it was asked for, and for which kind.
    std::unique_ptr<Network::CertificateObject> Renew(int32_t kind) override {
        log->push_back("Renew:" + std::to_string(kind));
        return certificate->Clone();
    }
    // The answer is the same endpoint whether or not a fresh one is wanted, and it matches the
    // host and port that Make passes to the client.
    std::shared_ptr<Vaultix::EndpointConfig> GetFesAddress(bool fresh) override {
        log->push_back(std::string("GetFesAddress:") + (fresh ? "1" : "0"));
        auto endpoint = std::make_shared<Vaultix::EndpointConfig>();
        endpoint->host = "storage.kestrin.example";
        endpoint->port = 443;
        return endpoint;
    }
    std::unique_ptr<Network::CertificateObject> certificate;
    std::vector<std::string>* log;
};

class StorageOnTestbed : public ::testing::Test {
protected:
    // Runs once, before the first SetUp creates the runtime, so the hooks are in place by then.
    static void SetUpTestSuite() { SimpleLoad::InstallHooks(); }
    void SetUp() override {
        // A fatal failure here skips the test body, and TearDown then resets a runtime that is
        // still null, which does nothing.
        ASSERT_NE(std::getenv("KESTRIN_TESTBED_ACCOUNT_CERT"), nullptr) << "run inside testbed/run";
        runtime = std::make_unique<Vessa3::ApplicationQeltInitializer>();
    }
    // The clients and directories are locals of the test bodies, so they are gone before the
    // runtime is taken down.
    void TearDown() override { runtime.reset(); }

    std::shared_ptr<Client> Make(std::unique_ptr<Network::CertificateObject> certificate) {
        // The info must be read before the certificate is moved into the supplier below.
        const Vaultix::ClientInfo info = Vaultix::ExtractInfoFromCert(*certificate);
        return Client::Make("storage.kestrin.example", 443, info,
                            std::make_unique<Supplier>(std::move(certificate), &calls),
                            Vaultix::ClientSettings{});
    }

    std::unique_ptr<Vessa3::ApplicationQeltInitializer> runtime;
    std::vector<std::string> calls;
};

TEST_F(StorageOnTestbed, ListCreateWriteReadRemoveAndSpace) {
    std::unique_ptr<rio_file> file =
        StorageFake::MemoryFileOf(ReadText(std::getenv("KESTRIN_TESTBED_ACCOUNT_CERT")));
    // Certificate and info are checked before Make, which takes the certificate over and leaves
    // this pointer null.
    std::unique_ptr<Network::CertificateObject> certificate = Vaultix::LoadCertificate(*file);
    const Vaultix::ClientInfo info = Vaultix::ExtractInfoFromCert(*certificate);
    EXPECT_EQ(info.Brand, u"1");
    EXPECT_EQ(info.User, u"user@kestrin.example");

    std::shared_ptr<Client> client = Make(std::move(certificate));
    std::unique_ptr<rio_dir> home(client->OpenHome());
    ASSERT_NE(home, nullptr);
    // The first request asked for the certificate with the initial reason.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "GetCertificate:0");
    // The caller may let go of the client: the root keeps it.
    client.reset();

    std::unique_ptr<i_dir::iterator> it(home->GetIterator());
    ASSERT_NE(it, nullptr) << Common::FormatErrorUtf8(home->LastError());
    bool folderOne = false;
    // The iterator has no separate end mark: running past the last entry sets an error, which ends
    // the loop. The check after it tells a normal end (EndOfFile) from a listing that broke off.
    while (!it->HasError()) {
        if (std::u16string(it->FileName()) == u"1" && it->FileType() == file_type::Directory)
            folderOne = true;
        it->Next();
    }
    EXPECT_EQ(it->LastError().GetCode(), FileError::EndOfFile);
    EXPECT_TRUE(folderOne);

    std::unique_ptr<rio_dir> one(home->OpenDir(u"1"));
    ASSERT_NE(one, nullptr) << Common::FormatErrorUtf8(home->LastError());
    // 3 << 20 is 3145728 bytes, which the loop below sends as three writes of 1 MiB.
    std::string data(3 << 20, '\0');
    // Each byte is 16 or 17 above the one before, modulo 256 (i = 1 gives 16, 2 gives 32, 3 gives
    // 49), so a shift by one byte shows up in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
    {
        // The file stays open, and so locked, until this block ends; the lookup and the removal
        // below come after it is closed.
        std::unique_ptr<rio_file> created(one->CreateIO(u"TESTDATA.DAT", false, nullptr));
        ASSERT_NE(created, nullptr) << Common::FormatErrorUtf8(one->LastError());
        // A second writer finds the file locked.
        EXPECT_EQ(one->CreateIO(u"TESTDATA.DAT", false, nullptr), nullptr);
        EXPECT_EQ(one->LastError().GetCode(), FileError::LockFailed)
            << Common::FormatErrorUtf8(one->LastError());
        // The offsets are 0, 1048576 and 2097152. The size is an exact multiple of the step, so
        // the last write ends at the end of the data.
        for (size_t offset = 0; offset < data.size(); offset += 1 << 20) {
            created->o_file::Write(data.data() + offset, 1 << 20);
            ASSERT_FALSE(created->HasError()) << Common::FormatErrorUtf8(created->LastError());
        }
        created->Flush();
        // The error state is checked again after the flush, before the size and the contents are
        // relied on.
        ASSERT_FALSE(created->HasError()) << Common::FormatErrorUtf8(created->LastError());
        EXPECT_EQ(created->Size(), data.size());
        // The writes left the position at the end of the file; without this the read would find
        // nothing.
        created->Seek(0);
        std::string back(data.size(), '\0');
        uint64_t read = 0;
        created->Read(back.data(), back.size(), read);
        ASSERT_FALSE(created->HasError()) << Common::FormatErrorUtf8(created->LastError());
        // One call has to deliver all 3 MiB: a short read fails here even when no error is set.
        EXPECT_EQ(read, data.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print both 3 MiB strings.
        EXPECT_TRUE(back == data);
    }
    // Given a file name, GetIterator serves as a lookup of that single entry, here to read its
    // size from the directory and not from the open file.
    std::unique_ptr<i_dir::iterator> entry(one->GetIterator(u"TESTDATA.DAT"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Size(), data.size());
    // The iterator is let go before its entry is removed.
    entry.reset();
    one->Remove(u"TESTDATA.DAT");
    EXPECT_FALSE(one->HasError()) << Common::FormatErrorUtf8(one->LastError());
    // The same lookup now proves the removal: no iterator comes back, and the directory holds
    // NotFound as its last error.
    EXPECT_EQ(one->GetIterator(u"TESTDATA.DAT"), nullptr);
    EXPECT_EQ(one->LastError().GetCode(), FileError::NotFound);

    uint64_t total = 0, free = 0, available = 0;
    home->GetDriveSize(total, free, available);
    ASSERT_FALSE(home->HasError()) << Common::FormatErrorUtf8(home->LastError());
    // 2ull << 30 is 2147483648 bytes. Free and available must equal the total, so the account has
    // to count as empty once the test file is removed.
    EXPECT_EQ(total, 2ull << 30);
    EXPECT_EQ(free, 2ull << 30);
    EXPECT_EQ(available, 2ull << 30);
}

// The certificate carries the user name that the first test expects but is signed by its own new
// key, so what is tried is the issuer and not the name.
TEST_F(StorageOnTestbed, ACertificateOfAnotherAuthorityIsRefused) {
    const StorageFake::TestCertificate other = StorageFake::MakeCertificate(
        {{"CN", "1#user@kestrin.example::0"}, {"emailAddress", "user@kestrin.example"}});
    // Certificate and plain key go into one file, because LoadCertificate is given a single file
    // to read.
    std::unique_ptr<rio_file> file = StorageFake::MemoryFileOf(other.certificatePem + other.keyPem);
    std::shared_ptr<Client> client = Make(Vaultix::LoadCertificate(*file));
    try {
        std::unique_ptr<rio_dir> home(client->OpenHome());
        // Reached only when OpenHome returns without throwing.
        FAIL() << "the storage server took a certificate of another authority";
    } catch (const Common::Error& error) {
        // The server refuses the certificate with its alert (with TLS 1.3 after the client's
        // Finished: the client reads it before it sends a request): -403, whatever the timing.
        const std::vector<uint32_t> codes = Codes(error);
        // Fatal, because the lines below index the first two codes.
        ASSERT_GE(codes.size(), 2u) << Common::FormatErrorUtf8(error);
        EXPECT_EQ(codes[0], 0x40007u);
        // The low 16 bits, 0x0193, are 403: the -403 of the refusal without its sign.
        EXPECT_EQ(codes[1], 0x29B0193u) << Common::FormatErrorUtf8(error);
        EXPECT_EQ(error.GetText(), u"Failed to open the home directory in Quorvel Tarnhold.");
    }
    // The refusal asked the supplier for a renewed certificate (kind 2: not trusted).
    EXPECT_NE(std::find(calls.begin(), calls.end(), "Renew:2"), calls.end());
}

} // namespace
