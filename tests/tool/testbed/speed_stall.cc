// The speed test against the testbed's storage server through its fault proxy, with the storage
// libraries the tool loads: a write that stalls a few seconds before the end of the writing is
// named at that end, as a stall on the server's address and port, and not after the storage's
// stall time. Run inside testbed/run, which provides the names, the trust and the account's
// certificate ($KESTRIN_TESTBED_ACCOUNT_CERT); the program sits beside the libraries, which it
// loads from its own folder as the tool does.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>

#include "core/error.h"
#include "core/text_conversion.h"
#include "module/simple_delay_load.h"
#include "storage/cert.h"
#include "storage/environment.h"
#include "support/test_certs.h"
#include "support/testbed_control.h"
#include "tool/cloud_storage_checks.h"
#include "tool/speed_test.h"

namespace {

constexpr const char* kFaultsHost = "storage-faults.kestrin.example";

std::string ReadText(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void Testbed(const std::string& args) {
    const TestbedControl::Answer answer = TestbedControl::Ctl(args);
    ASSERT_TRUE(answer.Ok()) << args << ": " << answer.Describe();
}

int64_t MonotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The monotonic clock, put forward at the test's fourth reading (the start of the writing: the
// test's start, then the random fill's two) so that it reads `left` milliseconds before the end
// of the writing there: the writing then runs for that long, however long the fill took.
class WritingEndsSoon : public Tool::SpeedTestClock {
public:
    explicit WritingEndsSoon(int64_t left) : m_left(left) {}
    int64_t Milliseconds() override {
        const int64_t now = MonotonicMilliseconds();
        if (++m_readings == 1) m_start = now;
        if (m_readings == 4) m_skew = m_start + Tool::SpeedTest::kWriteTimeMs - m_left - now;
        return now + m_skew;
    }

private:
    const int64_t m_left;
    int m_readings = 0;
    int64_t m_start = 0;
    int64_t m_skew = 0;
};

// The storage client's stall time, far beyond the writing's few seconds (VAULTIX_STALL_TIMEOUT is
// read when a client is made).
struct LongStallTime {
    LongStallTime() { setenv("VAULTIX_STALL_TIMEOUT", "120", 1); }
    ~LongStallTime() { unsetenv("VAULTIX_STALL_TIMEOUT"); }
};

class SpeedTestOnTestbed : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SimpleLoad::InstallHooks(); }
    void SetUp() override {
        ASSERT_NE(std::getenv("KESTRIN_TESTBED_ACCOUNT_CERT"), nullptr) << "run inside testbed/run";
        runtime = std::make_unique<Vessa3::ApplicationQeltInitializer>();
    }
    void TearDown() override {
        runtime.reset();
        Testbed("reset");
    }

    std::unique_ptr<Vessa3::ApplicationQeltInitializer> runtime;
};

// The fault proxy lets 3 MiB of the client's go up on the connection, then moves nothing on it
// (for a minute, then reset): the third write stalls about 4 s before the writing's end. The end
// comes from the writing's bound, and the failure's head names the stall on the server's address
// and port, with what it moved; neither the storage's stall time (120 s) nor the reset comes into
// it.
TEST_F(SpeedTestOnTestbed, AWriteThatStallsLateInTheWritingIsNamedAtItsEnd) {
    Testbed("reset");
    Testbed("set faults.stall_up_after=3145728 faults.stall_hold=60");
    std::unique_ptr<rio_file> certificateFile =
        StorageFake::MemoryFileOf(ReadText(std::getenv("KESTRIN_TESTBED_ACCOUNT_CERT")));
    std::unique_ptr<rio_dir> root;
    {
        const LongStallTime stallTime;
        root = Tool::OpenCloudStorage(kFaultsHost, 443, Vaultix::LoadCertificate(*certificateFile),
                                      Network::ProxySettings{});
    }
    ASSERT_NE(root, nullptr);
    const std::string server = std::string(kFaultsHost) + ":443";
    WritingEndsSoon clock(4000);
    FILE* progress = std::tmpfile();
    ASSERT_NE(progress, nullptr);
    Common::Error error;
    try {
        Tool::TestCloudSpeed(root.get(), clock, progress, server);
    } catch (const Common::Error& thrown) {
        error = thrown;
    }
    std::fclose(progress);
    root.reset();
    ASSERT_FALSE(error.IsSuccess()) << "the stalled write ended the test without a failure";
    Common::Error named = error;
    ASSERT_TRUE(Tool::NameStorageStop(named)) << Common::FormatErrorUtf8(error);
    const std::string head = Common::UnicodeToUtf8(named.GetText());
    const std::string stall =
        "The cloud storage stopped answering: the transfer to " + server + " stalled: no byte moved for ";
    EXPECT_EQ(head.rfind(stall, 0), 0u) << head;
    // Named at the end of the time the writing gave it, with what had gone up by then: more than
    // nothing of the third write, never the storage's own stall time.
    EXPECT_NE(head.find(" s when the time given to it ran out ("), std::string::npos) << head;
    EXPECT_NE(head.find(" bytes up and "), std::string::npos) << head;
    EXPECT_EQ(head.find("for 120 s"), std::string::npos) << head;
}

} // namespace
