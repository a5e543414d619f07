// How the storage's failures are named: a refused server certificate, a storage that stopped
// answering, and the notice while the speed test waits on the storage.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/error.h"
#include "core/error_checks.h"
#include "core/text_conversion.h"
#include "core/thread/stop_request.h"
#include "net/http/http_errors.h"
#include "storage/errors.h"
#include "support/files.h"
#include "support/temp_folder.h"
#include "tool/cloud_speed.h"
#include "tool/cloud_storage_checks.h"
#include "tool/interrupt.h"
#include "tool/tool_errors.h"

namespace {

using namespace std::chrono_literals;

// A storage client whose refused certificate (or the failure to tell it) is set by the test.
class RefusingClient : public Vaultix::Client {
public:
    int32_t Answer = 0; // 1: the record below; 0: none; negative: the call fails
    vaultix_unverified_peer Record{};
    int32_t WayAnswer = 0; // as Answer, for the way's failure below
    vaultix_way_failure Way{};

    Vaultix::ClientSettings GetSettings() override { return {}; }
    std::array<uint64_t, 5> GetStatistics() override { return {}; }
    uint32_t GetStatisticsCounter() override { return 0; }
    rio_dir* OpenHome() override { return nullptr; }
    void Reserved() override {}
    Stats::OpListener& GetOpListener() override { std::abort(); }
    std::vector<uint8_t> GetTcpInfo(uint32_t) override { return {}; }
    void GetStats(vaultix_client_stats&) override {}
    bool GetUnverifiedPeer(vaultix_unverified_peer& record) override {
        if (Answer < 0) throw Common::Error(TRACE_LOCATION, Vaultix::kErrorUnverifiedPeer, u"refused");
        record = Record;
        return Answer == 1;
    }
    bool GetWayFailure(vaultix_way_failure& record) override {
        if (WayAnswer < 0) throw Common::Error(TRACE_LOCATION, Vaultix::kErrorWayFailure, u"refused");
        record = Way;
        return WayAnswer == 1;
    }
};

template <size_t N>
void Put(char (&to)[N], const char* text) {
    std::strncpy(to, text, N - 1);
}

std::vector<uint32_t> Codes(const Common::Error& error) {
    std::vector<uint32_t> codes;
    for (Common::Error record = error; !record.IsSuccess(); record = record.GetReason())
        codes.push_back(record.GetCode());
    return codes;
}

std::string Texts(const Common::Error& error) {
    std::string text;
    for (Common::Error record = error; !record.IsSuccess(); record = record.GetReason())
        text += Common::UnicodeToUtf8(record.GetText()) + "\n";
    return text;
}

// The failure of a storage step as the speed test throws it: the file's "Invalid file object."
// over the storage library's result (its text) and the record with the library's message.
Common::Error StorageFailure(int32_t rc, const char* message) {
    Common::Error result(TRACE_LOCATION, Vessa3::StorageResultCode(rc), u"Connection timed out");
    result.AddReason(
        Common::Error(TRACE_LOCATION, Vessa3::StorageResultCode(rc), Common::Utf8ToUnicode(message)));
    return FileUtils::MakeInvalidObjectError(TRACE_LOCATION, result);
}

// A refused certificate is named at the head, in the REST path's words; through the proxy's
// tunnel alone the proxy and the inspection advice are added. No record, or no answer, leaves the
// error as it was.
TEST(ToolStorageFailure, ARefusedServerCertificateIsNamedWithTheInspectionAdviceThroughTheProxy) {
    const Network::ProxySettings proxy{"squid.kestrin.example", 3130, "", ""};
    const Network::ProxySettings none{};
    const struct {
        const char* name;
        int32_t answer;
        int32_t throughProxy;
        const Network::ProxySettings* proxy;
        bool named;
        bool advice;
    } cases[] = {
        {"through the proxy's tunnel", 1, 1, &proxy, true, true},
        {"direct, a proxy given for other hosts", 1, 0, &proxy, true, false},
        {"direct, no proxy", 1, 0, &none, true, false},
        {"a tunnel but no proxy of ours", 1, 1, &none, true, false},
        {"none refused", 0, 1, &proxy, false, false},
        {"the client cannot tell", -1, 1, &proxy, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RefusingClient client;
        client.Answer = c.answer;
        client.Record.through_proxy = c.throughProxy;
        client.Record.verify_result = 19;
        Put(client.Record.host_port, "storage.kestrin.example:443");
        Put(client.Record.subject, "CN=storage.kestrin.example");
        Put(client.Record.issuer, "CN=Kestrin Testbed TLS Inspection CA,O=Kestrin Testbed Proxy");
        Put(client.Record.result, "self-signed certificate in certificate chain");
        const Common::Error original =
            StorageFailure(-6, "the server's certificate was not accepted: SSL problem");
        Common::Error error = original;
        EXPECT_EQ(Tool::NameRefusedCertificate(error, client, *c.proxy), c.named);
        if (!c.named) {
            EXPECT_EQ(Codes(error), Codes(original));
            EXPECT_EQ(Texts(error), Texts(original));
            continue;
        }
        std::vector<uint32_t> expected{Http::kErrorPeerNotVerified};
        for (uint32_t code : Codes(original)) expected.push_back(code);
        EXPECT_EQ(Codes(error), expected); // what the storage said stays below
        const std::string text = Texts(error);
        EXPECT_NE(
            text.find("The certificate presented for storage.kestrin.example:443 could not be verified: "
                      "self-signed certificate in certificate chain. Subject: CN=storage.kestrin.example. "
                      "Issuer: CN=Kestrin Testbed TLS Inspection CA,O=Kestrin Testbed Proxy."),
            std::string::npos)
            << text;
        EXPECT_EQ(text.find("The connection went through the proxy squid.kestrin.example:3130, which may be "
                            "inspecting TLS") != std::string::npos,
                  c.advice)
            << text;
    }
    // A success stays one.
    RefusingClient client;
    client.Answer = 1;
    Common::Error none_failed;
    EXPECT_FALSE(Tool::NameRefusedCertificate(none_failed, client, proxy));
    EXPECT_TRUE(none_failed.IsSuccess());
}

// Puts $SSL_CERT_FILE and $SSL_CERT_DIR back as they were when it goes.
class StoreVariablesRestored {
public:
    StoreVariablesRestored() {
        for (int i = 0; i < 2; ++i) {
            const char* value = std::getenv(kNames[i]);
            m_set[i] = value != nullptr;
            if (value != nullptr) m_values[i] = value;
        }
    }
    ~StoreVariablesRestored() {
        for (int i = 0; i < 2; ++i) {
            if (m_set[i])
                ::setenv(kNames[i], m_values[i].c_str(), 1);
            else
                ::unsetenv(kNames[i]);
        }
    }
    StoreVariablesRestored(const StoreVariablesRestored&) = delete;
    StoreVariablesRestored& operator=(const StoreVariablesRestored&) = delete;

private:
    static constexpr const char* kNames[2] = {"SSL_CERT_FILE", "SSL_CERT_DIR"};
    bool m_set[2] = {};
    std::string m_values[2];
};

// The storage libraries trust the machine's store: on a machine without one (a minimal system
// without the CA package) a refused certificate names the places looked in and the remedy, never a
// device or proxy that may be inspecting TLS; with a store that lacks the CA, the advice stays.
TEST(ToolStorageFailure, WithoutAStoreOnTheMachineTheRefusalNamesThePlacesLookedInNotInspection) {
    const TestSupport::CheckedTempFolder dir("storage-store-");
    const std::string empty = dir.Path() + "/empty.pem";
    const std::string store = dir.Path() + "/store.pem";
    const std::string folder = dir.Path() + "/certs";
    TestSupport::WriteFile(empty, "");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" + dir.Path() +
        "/store.key' -out '" + store + "' -days 2 -subj '/CN=Another Root CA' >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const Network::ProxySettings proxy{"squid.kestrin.example", 3130, "", ""};
    const struct {
        const char* name;
        std::string storeFile;
        int32_t throughProxy;
        bool noStore;
        const char* advice; // the inspection sentence expected, or none
    } cases[] = {
        {"no store, direct", empty, 0, true, nullptr},
        {"no store, through the proxy's tunnel", empty, 1, true, nullptr},
        {"a store without the CA, direct", store, 0, false, "A device on the way may be inspecting TLS"},
        {"a store without the CA, through the proxy's tunnel", store, 1, false,
         "The connection went through the proxy squid.kestrin.example:3130, which may be inspecting TLS"},
    };
    const StoreVariablesRestored restored;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("SSL_CERT_FILE", c.storeFile.c_str(), 1);
        ::setenv("SSL_CERT_DIR", folder.c_str(), 1);
        RefusingClient client;
        client.Answer = 1;
        client.Record.through_proxy = c.throughProxy;
        client.Record.verify_result = 20;
        Put(client.Record.host_port, "storage.kestrin.example:443");
        Put(client.Record.subject, "CN=storage.kestrin.example");
        Put(client.Record.issuer, "CN=Kestrin Testbed Root CA");
        Put(client.Record.result, "unable to get local issuer certificate");
        Common::Error error = StorageFailure(-6, "the server's certificate was not accepted: SSL problem");
        EXPECT_TRUE(Tool::NameRefusedCertificate(error, client, proxy));
        EXPECT_EQ(error.GetCode(), Http::kErrorPeerNotVerified);
        const std::string text = Texts(error);
        EXPECT_EQ(text.find("This machine has no certificate store that this tool can use (it looked in " +
                            c.storeFile + ", " + folder + "), so it trusts no CA") != std::string::npos,
                  c.noStore)
            << text;
        EXPECT_EQ(text.find("ca-certificates") != std::string::npos, c.noStore) << text;
        if (c.advice != nullptr)
            EXPECT_NE(text.find(c.advice), std::string::npos) << text;
        else
            EXPECT_EQ(text.find("inspecting TLS"), std::string::npos) << text;
    }
}

// What stood in the way of the storage is named at the head in the REST path's words, with what
// the storage said below it; a proxy's sign-in request, a record the client cannot give or none
// leaves the error as it was.
TEST(ToolStorageFailure, WhatStoodInTheWayIsNamedAtTheHead) {
    const Network::ProxySettings proxy{"squid.kestrin.example", 3128, "", ""};
    const Network::ProxySettings none{};
    const char* cut =
        "The TLS connection to storage.kestrin.example:443 was cut right after the TCP connection "
        "was made, before any answer to the TLS greeting: a filter by server name or a device "
        "that inspects TLS may be in the way.";
    const char* cutThroughProxy =
        "The connection went through the proxy squid.kestrin.example:3128, which opened "
        "the tunnel and may be the one that cut it.";
    const char* refused = "The proxy squid.kestrin.example:3128 refused to open a tunnel to "
                          "storage.kestrin.example:443: it answered \"HTTP/1.1 403 Forbidden\".";
    const char* page =
        "The proxy squid.kestrin.example:3128 answered the request for a tunnel to "
        "storage.kestrin.example:443 with \"HTTP/1.1 200 OK\" and a page (text/html; charset=utf-8) "
        "in place of a tunnel, most likely a sign-in page.";
    const struct {
        const char* name;
        int32_t answer;
        int32_t kind;
        int32_t status;
        const char* statusLine;
        const Network::ProxySettings* proxy;
        uint32_t head; // 0: not named
        std::vector<const char*> words;
        std::vector<const char*> notWords;
    } cases[] = {
        {"a cut, direct", 1, VAULTIX_WAY_TLS_CUT, 0, "", &none, Http::kErrorTlsCut, {cut}, {cutThroughProxy}},
        {"a cut in the proxy's tunnel",
         1,
         VAULTIX_WAY_TLS_CUT,
         200,
         "HTTP/1.1 200 Connection established",
         &proxy,
         Http::kErrorTlsCut,
         {cut, cutThroughProxy},
         {}},
        {"the proxy refused the tunnel",
         1,
         VAULTIX_WAY_PROXY_REFUSED,
         403,
         "HTTP/1.1 403 Forbidden",
         &proxy,
         Http::kErrorProxyRefusedTunnel,
         {refused, "Allow the service's hosts, the cloud storage's among them, on the proxy"},
         {}},
        {"the proxy asked for a sign-in",
         1,
         VAULTIX_WAY_PROXY_REFUSED,
         407,
         "HTTP/1.1 407 Proxy Authentication Required",
         &proxy,
         0,
         {},
         {}},
        {"a page in place of a tunnel",
         1,
         VAULTIX_WAY_PAGE,
         200,
         "HTTP/1.1 200 OK",
         &proxy,
         Http::kErrorProxyPage,
         {page, "Sign in to the network"},
         {}},
        {"nothing in the way", 0, VAULTIX_WAY_TLS_CUT, 0, "", &proxy, 0, {}, {}},
        {"the client cannot tell", -1, VAULTIX_WAY_TLS_CUT, 0, "", &proxy, 0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RefusingClient client;
        client.WayAnswer = c.answer;
        client.Way.kind = c.kind;
        client.Way.proxy_status = c.status;
        Put(client.Way.host_port, "storage.kestrin.example:443");
        Put(client.Way.status_line, c.statusLine);
        Put(client.Way.content_type, "text/html; charset=utf-8");
        const Common::Error original = StorageFailure(
            -QELT_EDISCONNECT, "the connection was lost: OpenSSL SSL_connect: SSL_ERROR_SYSCALL");
        Common::Error error = original;
        EXPECT_EQ(Tool::NameWayFailure(error, client, *c.proxy), c.head != 0);
        if (c.head == 0) {
            EXPECT_EQ(Codes(error), Codes(original));
            EXPECT_EQ(Texts(error), Texts(original));
            continue;
        }
        std::vector<uint32_t> expected{c.head};
        for (uint32_t code : Codes(original)) expected.push_back(code);
        EXPECT_EQ(Codes(error), expected); // what the storage said stays below
        const std::string text = Common::UnicodeToUtf8(error.GetText());
        for (const char* words : c.words) EXPECT_NE(text.find(words), std::string::npos) << text;
        for (const char* words : c.notWords) EXPECT_EQ(text.find(words), std::string::npos) << text;
        // The field the advice about the network reads stays that of the failure below.
        EXPECT_EQ(error.GetNumber(Network::kProxyStatusField), 0u);
    }
}

// Whether `text` holds a control character a terminal acts on: C0 (CR, BEL, ESC...), DEL, or a
// C1 control in its UTF-8 form (CSI is 0xC2 0x9B).
bool HoldsControl(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 && byte != '\n') return true;
        if (byte == 0x7F) return true;
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

// The refused certificate's names are the server's text (an inspecting device makes up the
// subject and the issuer): the head shows them, and its fields keep them, without a control.
TEST(ToolStorageFailure, ARefusedServerCertificatesNamesAreShownWithoutControls) {
    RefusingClient client;
    client.Answer = 1;
    client.Record.verify_result = 19;
    Put(client.Record.host_port, "stor\x1b]0;age\a.kestrin.example:443");
    Put(client.Record.subject, "CN=storage\r\xc2\x9b"
                               "2J.kestrin.example\x7f");
    Put(client.Record.issuer, "CN=Inspect\xc2\x85ing CA\x1b[31m,O=\xff\xfe");
    Put(client.Record.result, "self-signed\r certificate");
    Common::Error error = StorageFailure(-6, "the server's certificate was not accepted: SSL problem");
    ASSERT_TRUE(Tool::NameRefusedCertificate(error, client, Network::ProxySettings{}));
    const std::string text = Common::UnicodeToUtf8(error.GetText());
    EXPECT_FALSE(HoldsControl(text)) << text;
    // Still named, the controls shown as "?".
    EXPECT_NE(text.find("storage?"), std::string::npos) << text;
    EXPECT_NE(text.find("Inspect??ing CA?[31m"), std::string::npos) << text;
    for (const char* field : {"host", "subject", "issuer"}) {
        const char* value = error.GetString(field);
        ASSERT_NE(value, nullptr) << field;
        EXPECT_FALSE(HoldsControl(value)) << field << ": " << value;
    }
}

// A storage time-out puts the storage client's own message at the head; other failures stay as
// they were.
TEST(ToolStorageFailure, AStorageThatStoppedAnsweringIsTheHeadWithTheClientsMessage) {
    const char* stall = "the transfer to storage.kestrin.example:443 stalled: no byte moved for 60 s";
    Common::Error error = StorageFailure(-11, stall);
    const std::vector<uint32_t> before = Codes(error);
    ASSERT_TRUE(Tool::NameStorageStop(error));
    EXPECT_EQ(error.GetCode(), Tool::kStorageStopped);
    EXPECT_EQ(
        Common::UnicodeToUtf8(error.GetText()),
        "The cloud storage stopped answering: the transfer to storage.kestrin.example:443 stalled: no byte "
        "moved for 60 s.");
    std::vector<uint32_t> expected{Tool::kStorageStopped};
    expected.insert(expected.end(), before.begin(), before.end());
    EXPECT_EQ(Codes(error), expected); // what the storage said stays below

    // Without a message of the client's, the result's own text says it.
    Common::Error bare = StorageFailure(-11, "");
    ASSERT_TRUE(Tool::NameStorageStop(bare));
    EXPECT_EQ(Common::UnicodeToUtf8(bare.GetText()),
              "The cloud storage stopped answering: Connection timed out.");

    // The client's message names the server, a host of the service's list: shown without a
    // control.
    Common::Error listed = StorageFailure(-11, "the transfer to stor\x1b[2J\xc2\x9b"
                                               "age:443 stalled");
    ASSERT_TRUE(Tool::NameStorageStop(listed));
    EXPECT_EQ(Common::UnicodeToUtf8(listed.GetText()),
              "The cloud storage stopped answering: the transfer to stor?[2J??age:443 stalled.");

    for (const Common::Error& other :
         {StorageFailure(-4, "the connection was lost: Connection reset by peer"),
          Common::Error(TRACE_LOCATION, Common::kErrorStopRequested, u"stopped"), Common::Error()}) {
        Common::Error copy = other;
        EXPECT_FALSE(Tool::NameStorageStop(copy));
        EXPECT_EQ(Codes(copy), Codes(other));
    }
}

// A storage call that the speed test's bound ended is named as a link too slow for a block, with
// the client's message; the stall's head does not cover it afterwards.
TEST(ToolStorageFailure, ACallEndedByTheSpeedTestsBoundIsALinkTooSlowForABlock) {
    Common::Error error =
        StorageFailure(-11, "the transfer to storage.kestrin.example:443 moved 318838 bytes in 70 s");
    const std::vector<uint32_t> before = Codes(error);
    Tool::NameTooSlow(error);
    EXPECT_EQ(error.GetCode(), Tool::kStorageTooSlow);
    EXPECT_EQ(
        Common::UnicodeToUtf8(error.GetText()),
        "The link to the cloud storage moves too slowly to finish a block within the speed test's time: "
        "the transfer to storage.kestrin.example:443 moved 318838 bytes in 70 s.");
    std::vector<uint32_t> expected{Tool::kStorageTooSlow};
    expected.insert(expected.end(), before.begin(), before.end());
    EXPECT_EQ(Codes(error), expected);
    const Common::Error named = error;
    EXPECT_FALSE(Tool::NameStorageStop(error));
    EXPECT_EQ(Codes(error), Codes(named));
}

// What a notice said, and when the test may look.
struct Said {
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<int64_t> Waited;

    void Add(int64_t waited) {
        {
            const std::lock_guard<std::mutex> guard(Lock);
            Waited.push_back(waited);
        }
        Changed.notify_all();
    }
    // Waits until `count` were said (a hang guard of a minute, never reached by a sound notice).
    bool AtLeast(size_t count) {
        return Until([&](const std::vector<int64_t>& waited) { return waited.size() >= count; });
    }
    template <class Predicate>
    bool Until(Predicate done) {
        std::unique_lock<std::mutex> guard(Lock);
        return Changed.wait_for(guard, 60s, [&] { return done(Waited); });
    }
    std::vector<int64_t> Copy() {
        const std::lock_guard<std::mutex> guard(Lock);
        return Waited;
    }
};

// A wait is said once a period has passed without a step, again after each further period with
// the whole time; a step starts the count again.
TEST(ToolStorageWaitNotice, SaysEachPeriodWithoutAStepWithTheWholeTime) {
    Said said;
    {
        Tool::StorageWaitNotice notice(20, [&](int64_t waited) { said.Add(waited); });
        ASSERT_TRUE(said.AtLeast(3));
        notice.Moved();
        // After the step the count starts again: a later notice says one period alone (looked for
        // among all said since: a busy machine may wake this thread only after the next one).
        ASSERT_TRUE(said.Until([](const std::vector<int64_t>& waited) {
            return waited.size() > 3 && std::find(waited.begin() + 3, waited.end(), 20) != waited.end();
        }));
    }
    const std::vector<int64_t> waited = said.Copy();
    ASSERT_GE(waited.size(), 4u);
    EXPECT_EQ(waited[0], 20);
    EXPECT_EQ(waited[1], 40);
    EXPECT_EQ(waited[2], 60);
    // Up to the step the whole time grew by one period each time.
    for (size_t i = 1; i < waited.size() && waited[i] != 20; ++i) EXPECT_EQ(waited[i], waited[i - 1] + 20);
}

// Steps closer together than the period say nothing; ending the notice does not wait for its
// period (an hour here: the test would hang).
TEST(ToolStorageWaitNotice, StepsSayNothingAndTheEndDoesNotWaitForThePeriod) {
    std::atomic<int> calls{0};
    {
        Tool::StorageWaitNotice notice(3600000, [&](int64_t) { ++calls; });
        for (int i = 0; i < 1000; ++i) notice.Moved();
    }
    EXPECT_EQ(calls.load(), 0);
    // Made and ended at once, from eight threads at the same time.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                Tool::StorageWaitNotice notice(3600000, [&](int64_t) { ++calls; });
                notice.Moved();
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(calls.load(), 0);
}

// A notice that throws says nothing more that time; the watch goes on, and the end still comes.
TEST(ToolStorageWaitNotice, ANoticeThatThrowsLeavesTheWatchGoing) {
    Said said;
    std::atomic<int> calls{0};
    {
        Tool::StorageWaitNotice notice(10, [&](int64_t waited) {
            if (++calls == 1) throw std::runtime_error("no console");
            said.Add(waited);
        });
        ASSERT_TRUE(said.AtLeast(1));
    }
    EXPECT_EQ(said.Copy().front(), 20);
}

// Once a stop was asked for nothing more is said, however long the wait (here 20 periods and more):
// the run's ending says what it waits for.
TEST(ToolStorageWaitNotice, AfterAStopNothingMoreIsSaid) {
    Said said;
    {
        Tool::StorageWaitNotice notice(10, [&](int64_t waited) { said.Add(waited); });
        ASSERT_TRUE(said.AtLeast(1));
        Tool::Testing::RequestStop();
        // The period under way when the stop came may end in one more line; none after it.
        const size_t atStop = said.Copy().size() + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_LE(said.Copy().size(), atStop);
    }
    Tool::Testing::ResetStop();
}

// The wait is counted in the time the process ran: a run stopped (SIGSTOP, Ctrl+Z, a debugger)
// for longer than the period says nothing as it goes on; the notice comes once the period has
// passed in running time, with the period. A child process holds the notice and is stopped.
TEST(ToolStorageWaitNotice, TimeTheProcessWasStoppedIsNoWait) {
    constexpr int64_t kPeriodMs = 6000;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        {
            Tool::StorageWaitNotice notice(kPeriodMs, [&](int64_t waited) {
                if (write(fds[1], &waited, sizeof waited) != sizeof waited) _exit(3);
            });
            // The watch under way (its thread started and waiting) when the stop comes.
            std::this_thread::sleep_for(1s);
            const int64_t ready = -1;
            if (write(fds[1], &ready, sizeof ready) != sizeof ready) _exit(2);
            std::this_thread::sleep_for(120s); // ended by the parent (a hang guard otherwise)
        }
        _exit(0);
    }
    close(fds[1]);
    const auto next = [&](int timeoutMs, int64_t& value) {
        pollfd wanted{fds[0], POLLIN, 0};
        if (poll(&wanted, 1, timeoutMs) != 1) return false;
        return read(fds[0], &value, sizeof value) == sizeof value;
    };
    int64_t value = 0;
    bool said = false;
    std::chrono::steady_clock::duration afterResume{};
    if (next(60000, value) && value == -1) {
        // Stopped at once, for longer than the period.
        EXPECT_EQ(kill(pid, SIGSTOP), 0);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, WUNTRACED), pid);
        EXPECT_TRUE(WIFSTOPPED(status));
        std::this_thread::sleep_for(std::chrono::milliseconds(kPeriodMs + 2000));
        const auto resumed = std::chrono::steady_clock::now();
        EXPECT_EQ(kill(pid, SIGCONT), 0);
        said = next(60000, value);
        afterResume = std::chrono::steady_clock::now() - resumed;
    } else {
        ADD_FAILURE() << "the child never got ready";
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    ASSERT_TRUE(said);
    EXPECT_EQ(value, kPeriodMs);
    // The stop counts a second and a slice at most: some 4 s of the period are left when it goes on,
    // less what it ran before it was stopped (a second and what a busy machine adds).
    EXPECT_GE(afterResume, 1s);
}

} // namespace
