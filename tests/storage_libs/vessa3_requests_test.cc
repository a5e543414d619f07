// The directory library's requests over a client of our own that answers every request and
// records what it was given.
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "private/vxs_private.h"
#include "storage_abi/vessa3.h"

namespace {

struct RecordingClient {
    vxs_client_head head;
    int refs = 1;
    std::vector<std::string> endpoints;
    std::vector<int32_t> timeouts;
    std::vector<std::string> cursors; // of the list requests ("" for none)
    // The answer to every list request while more are allowed; then the last page.
    std::string listing = R"({"entries":[],"next":null})";
    size_t listingsBeforeTheLast = 0;
    // Answers of the first list requests in turn, before those above.
    std::vector<std::string> pages;
    // Answers of read requests in turn (bytes, file size; -1: no size), and of write requests.
    std::vector<std::pair<std::string, int64_t>> reads;
    std::vector<std::string> writes;
    std::vector<std::string> offsets; // of the read and write requests
    // Thrown by the next request instead of an answer.
    int throwing = 0; // 1: a std::runtime_error, 2: std::bad_alloc
};
RecordingClient* g_client = nullptr;

char* Copy(const char* text) {
    char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    std::strcpy(copy, text);
    return copy;
}

const char* Param(const vxs_call* call, const char* name) {
    for (uint32_t i = 0; i < call->param_count; ++i)
        if (std::strcmp(call->params[i].name, name) == 0) return call->params[i].value;
    return "";
}

int32_t Answer(vaultix_client*, vxs_call* call) {
    g_client->endpoints.push_back(call->endpoint);
    g_client->timeouts.push_back(call->timeout_ms);
    if (g_client->throwing == 1) throw std::runtime_error("thrown by the client");
    if (g_client->throwing == 2) throw std::bad_alloc();
    const char* json = "{}";
    if (std::strcmp(call->endpoint, "read") == 0) {
        g_client->offsets.push_back(Param(call, "off"));
        if (g_client->reads.empty()) return -QELT_EIO;
        const auto [bytes, size] = g_client->reads.front();
        g_client->reads.erase(g_client->reads.begin());
        if (bytes.size() > call->read_capacity) return -QELT_EIO;
        std::memcpy(call->read_buffer, bytes.data(), bytes.size());
        call->read_length = bytes.size();
        call->file_size = size;
        return 0;
    }
    std::string write_answer;
    if (std::strcmp(call->endpoint, "write") == 0) {
        g_client->offsets.push_back(Param(call, "off"));
        if (!g_client->writes.empty()) {
            write_answer = g_client->writes.front();
            g_client->writes.erase(g_client->writes.begin());
        }
    }
    if (std::strcmp(call->endpoint, "list") == 0) {
        std::string cursor;
        for (uint32_t i = 0; i < call->param_count; ++i)
            if (std::strcmp(call->params[i].name, "cursor") == 0) cursor = call->params[i].value;
        g_client->cursors.push_back(cursor);
        json = g_client->cursors.size() <= g_client->listingsBeforeTheLast ? g_client->listing.c_str()
                                                                           : R"({"entries":[],"next":null})";
        if (g_client->cursors.size() <= g_client->pages.size())
            json = g_client->pages[g_client->cursors.size() - 1].c_str();
    } else if (std::strcmp(call->endpoint, "stat") == 0)
        json = R"({"mode":16877,"size":0,"alloc":0,"flags":0,"mtime10ns":0})";
    else if (std::strcmp(call->endpoint, "open") == 0)
        json = R"({"fh":"h1"})";
    else if (std::strcmp(call->endpoint, "write") == 0)
        json = write_answer.empty() ? R"({"written":1})" : write_answer.c_str();
    call->json = Copy(json);
    call->json_length = std::strlen(json);
    return 0;
}
qelt_process* NoProcess(vaultix_client*) { return nullptr; }
void Get(vaultix_client*) { ++g_client->refs; }
void Put(vaultix_client*) { --g_client->refs; }
void Log(int, const char*) {}
const vxs_client_ops kOps = {Answer, NoProcess, Get, Put, Log};

// The storage root opened over a recording client; when the session ends the root goes, and
// with it every reference the library took on the client.
struct Session {
    RecordingClient client{{&kOps}};
    vs_error error{};
    vs_dir* root = nullptr;

    explicit Session(std::string listing = std::string(), size_t listingsBeforeTheLast = 0) {
        if (!listing.empty()) client.listing = std::move(listing);
        client.listingsBeforeTheLast = listingsBeforeTheLast;
        g_client = &client;
        vs_error_init(&error);
        EXPECT_EQ(vs_io_open_vaultix_dir_cl(reinterpret_cast<vaultix_client*>(&client), "/", &root, &error),
                  0);
    }
    // The file "f" of the root, opened for reading and writing; null (with a failure) when not.
    vs_file* OpenFile() {
        vs_file* file = nullptr;
        EXPECT_NE(root, nullptr);
        if (root != nullptr) {
            EXPECT_EQ(root->ops.open_file(root, "f", VS_O_RDWR, &file, &error), 0);
        }
        return file;
    }
    ~Session() {
        if (root != nullptr) vs_io_dir_put(root);
        EXPECT_EQ(client.refs, 1);
        vs_error_fini(&error);
        g_client = nullptr;
    }
};

TEST(Vessa3Timeouts, LargeTimeOutsAreClampedNeverCutToTheirLowBits) {
    Session s;
    ASSERT_NE(s.root, nullptr);
    vs_dir* root = s.root;
    RecordingClient& client = s.client;
    vs_error& error = s.error;
    const struct {
        uint32_t setting;
        int32_t carried;
    } cases[] = {{1800000, 1800000},
                 {0x7FFFFFFF, 0x7FFFFFFF},
                 // Past the signed range: the largest time-out, not the bits that remain.
                 {0x80000000u, 0x7FFFFFFF},
                 {0x80000010u, 0x7FFFFFFF},
                 {0xFFFFFFFFu, 0x7FFFFFFF}};
    for (const auto& c : cases) {
        const vs_dir_timeouts timeouts{{c.setting, c.setting, c.setting, c.setting, c.setting, 0}};
        vs_io_vaultix_set_dir_ops_timeout(root, &timeouts);
        client.timeouts.clear();
        vs_stat st;
        ASSERT_EQ(root->ops.stat(root, "a", 0, &st, &error), 0);
        vs_file* file = nullptr;
        ASSERT_EQ(root->ops.open_file(root, "f", VS_O_RDWR, &file, &error), 0);
        ASSERT_EQ(file->ops.pwrite(file, 0, "x", 1, 0, &error), 1);
        ASSERT_EQ(file->ops.sync(file, 0, &error), 0);
        ASSERT_EQ(file->ops.close(file, &error), 0);
        // stat (directory operations), open and close (files), write and sync (writes).
        EXPECT_EQ(client.timeouts, std::vector<int32_t>(5, c.carried)) << std::hex << c.setting;
    }
}

// A stalled read or write waits no longer than the directory's time-out, the upper bound of every
// request of the directory and its files (the cap of the client's settings).
TEST(Vessa3Timeouts, ReadsAndWritesAreHeldToTheDirectoryTimeOut) {
    Session s;
    ASSERT_NE(s.root, nullptr);
    const struct {
        vs_dir_timeouts timeouts;
        int32_t read, write;
    } cases[] = {
        // The tool's settings: the total (3410000) is past the cap (1800000).
        {{{1800000, 3410000, 3410000, 1800000, 1800000, 0}}, 1800000, 1800000},
        // A cap above the total: the total everywhere.
        {{{3410000, 3410000, 3410000, 3410000, 3410000, 0}}, 3410000, 3410000},
        // No directory time-out: the own one; own ones below it stay.
        {{{0, 5000, 6000, 0, 0, 0}}, 5000, 6000},
        {{{9000, 5000, 0, 9000, 9000, 0}}, 5000, 9000},
    };
    for (const auto& c : cases) {
        vs_io_vaultix_set_dir_ops_timeout(s.root, &c.timeouts);
        vs_file* file = s.OpenFile();
        ASSERT_NE(file, nullptr);
        s.client.timeouts.clear();
        s.client.reads = {{"x", 1}};
        char byte;
        ASSERT_EQ(file->ops.pread(file, &byte, 1, 0, &s.error), 1);
        ASSERT_EQ(file->ops.pwrite(file, 0, "x", 1, 0, &s.error), 1);
        ASSERT_EQ(file->ops.close(file, &s.error), 0);
        ASSERT_EQ(s.client.timeouts.size(), 3u);
        EXPECT_EQ(s.client.timeouts[0], c.read) << c.timeouts.value[0];
        EXPECT_EQ(s.client.timeouts[1], c.write) << c.timeouts.value[0];
    }
}

TEST(Vessa3Reads, AShortAnswerBeforeTheEndOfTheFileIsContinued) {
    const std::string half(4, 'a'), rest(4, 'b');
    const struct {
        const char* name;
        std::vector<std::pair<std::string, int64_t>> answers;
        int32_t result;
        std::vector<std::string> offsets;
    } cases[] = {
        {"whole", {{half + rest, 100}}, 8, {"20"}},
        {"continued", {{half, 100}, {rest, 100}}, 8, {"20", "24"}},
        {"end of the file", {{half, 24}}, 4, {"20"}},
        {"end after a continuation", {{half, 26}, {"bb", 26}}, 6, {"20", "24"}},
        {"nothing more before the end", {{half, 100}, {"", 100}}, -QELT_EDISCONNECT, {"20", "24"}},
        {"nothing at all before the end", {{"", 100}}, -QELT_EDISCONNECT, {"20"}},
        {"nothing at the end", {{"", 20}}, 0, {"20"}},
        {"no size", {{half, -1}}, -QELT_EIO, {"20"}},
    };
    for (const auto& c : cases) {
        Session s;
        vs_file* file = s.OpenFile();
        ASSERT_NE(file, nullptr);
        s.client.reads = c.answers;
        char buffer[8] = {0};
        EXPECT_EQ(file->ops.pread(file, buffer, 8, 20, &s.error), c.result) << c.name;
        EXPECT_EQ(s.client.offsets, c.offsets) << c.name;
        if (c.result < 0) {
            EXPECT_EQ(s.error.code, c.result) << c.name;
        }
        if (c.result == 8) {
            EXPECT_EQ(std::string(buffer, 8), half + rest) << c.name;
        }
        vs_error_fini(&s.error);
        ASSERT_EQ(file->ops.close(file, &s.error), 0);
    }
}

TEST(Vessa3Writes, AShortWriteIsContinuedAndAWriteOfNothingFails) {
    const struct {
        const char* name;
        std::vector<std::string> answers;
        int32_t result;
        std::vector<std::string> offsets;
    } cases[] = {
        {"whole", {R"({"written":8})"}, 8, {"0"}},
        {"continued", {R"({"written":3})", R"({"written":5})"}, 8, {"0", "3"}},
        {"nothing written", {R"({"written":0})"}, -QELT_EIO, {"0"}},
        {"nothing written after a part", {R"({"written":3})", R"({"written":0})"}, -QELT_EIO, {"0", "3"}},
        {"more than sent", {R"({"written":9})"}, -QELT_EIO, {"0"}},
        {"no count", {R"({"written":"8"})"}, -QELT_EIO, {"0"}},
    };
    for (const auto& c : cases) {
        Session s;
        vs_file* file = s.OpenFile();
        ASSERT_NE(file, nullptr);
        s.client.writes = c.answers;
        EXPECT_EQ(file->ops.pwrite(file, 0, "01234567", 8, 0, &s.error), c.result) << c.name;
        EXPECT_EQ(s.client.offsets, c.offsets) << c.name;
        if (c.result < 0) {
            EXPECT_EQ(s.error.code, c.result) << c.name;
        }
        vs_error_fini(&s.error);
        ASSERT_EQ(file->ops.close(file, &s.error), 0);
    }
}

// Whatever is thrown below an operation ends at the C interface as an internal error.
TEST(Vessa3Guard, NothingThrownCrossesTheInterface) {
    for (const auto& [throwing, code] : {std::pair<int, int32_t>{1, -QELT_EIO}, {2, -QELT_ENOMEM}}) {
        Session s;
        vs_file* file = s.OpenFile();
        ASSERT_NE(file, nullptr);
        s.client.throwing = throwing;
        vs_stat st;
        EXPECT_EQ(s.root->ops.stat(s.root, "a", 0, &st, &s.error), code);
        EXPECT_EQ(s.error.code, code);
        EXPECT_NE(std::string(s.error.message).find("internal error"), std::string::npos) << s.error.message;
        vs_error_fini(&s.error);
        char byte;
        EXPECT_EQ(file->ops.pread(file, &byte, 1, 0, &s.error), code);
        vs_error_fini(&s.error);
        vs_dir* opened = nullptr;
        EXPECT_EQ(
            vs_io_open_vaultix_dir_cl(reinterpret_cast<vaultix_client*>(&s.client), "/", &opened, &s.error),
            code);
        EXPECT_EQ(opened, nullptr);
        vs_error_fini(&s.error);
        s.client.throwing = 0;
        EXPECT_EQ(file->ops.close(file, &s.error), 0);
    }
}

// A server whose listing does not move on past the cursor it was given would keep the client
// asking for ever: such a listing is unreadable.
TEST(Vessa3Listing, APageThatDoesNotMoveOnEndsTheListingWithAnError) {
    const struct {
        const char* page;
        int32_t first; // find_first's answer
        size_t requests;
    } cases[] = {
        // Entries come after the cursor: read on to the last page.
        {R"({"entries":[{"name":"a","stat":{"mode":33188,"size":1,"alloc":1,"flags":0,"mtime10ns":0}}],"next":"a"})",
         1, 1},
        // An empty page moves on to "b", the page after it names "b" again.
        {R"({"entries":[],"next":"b"})", -QELT_EIO, 2},
        // An empty cursor would ask for the first page again.
        {R"({"entries":[],"next":""})", -QELT_EIO, 1},
    };
    for (const auto& c : cases) {
        Session s(c.page, 1000);
        ASSERT_NE(s.root, nullptr);
        vs_dir* root = s.root;
        const RecordingClient& client = s.client;
        vs_error& error = s.error;
        vs_find* find = nullptr;
        const int32_t rc = root->ops.find_first(root, 1, &find, &error);
        EXPECT_EQ(rc, c.first) << c.page;
        EXPECT_EQ(client.cursors.size(), c.requests) << c.page;
        if (rc < 0) {
            EXPECT_EQ(find, nullptr);
            EXPECT_EQ(error.code, -QELT_EIO);
        } else {
            // The next page repeats the cursor "a": the listing ends with the error, not a loop.
            EXPECT_EQ(root->ops.find_next(root, find, &error), -QELT_EIO);
            EXPECT_EQ(client.cursors, (std::vector<std::string>{"", "a"}));
            root->ops.find_close(root, find);
        }
    }
}

TEST(Vessa3Listing, AnUnreadablePageLeavesTheHandleOnItsEntry) {
    Session s;
    ASSERT_NE(s.root, nullptr);
    vs_dir* root = s.root;
    const std::string stat = R"({"mode":33188,"size":1,"alloc":1,"flags":0,"mtime10ns":0})";
    // The second page starts well and then holds an entry without a stat.
    s.client.pages = {R"({"entries":[{"name":"a","stat":)" + stat + R"(}],"next":"a"})",
                      R"({"entries":[{"name":")" + std::string(40, 'b') + R"(","stat":)" + stat +
                          R"(},{"name":"c"}],"next":null})"};
    vs_find* find = nullptr;
    ASSERT_EQ(root->ops.find_first(root, 1, &find, &s.error), 1);
    ASSERT_STREQ(find->name, "a");
    EXPECT_EQ(root->ops.find_next(root, find, &s.error), -QELT_EIO);
    EXPECT_EQ(s.error.code, -QELT_EIO);
    // Nothing of the refused page was taken: the handle still names the entry it was on.
    EXPECT_STREQ(find->name, "a");
    EXPECT_EQ(find->stat.size, 1);
    root->ops.find_close(root, find);
}

// An entry change with an empty name would change the directory it is made on.
TEST(Vessa3EntryChanges, AnEmptyNameIsRefusedWithoutARequest) {
    Session s;
    ASSERT_NE(s.root, nullptr);
    vs_dir* root = s.root;
    RecordingClient& client = s.client;
    vs_error& error = s.error;
    vs_dir* one = nullptr;
    ASSERT_EQ(root->ops.open_dir(root, "1", &one, &error), 0);
    client.endpoints.clear();
    EXPECT_EQ(one->ops.rmdir(one, "", 0, &error), -QELT_EINVAL);
    EXPECT_EQ(error.code, -QELT_EINVAL);
    EXPECT_STREQ(error.path, "/1");
    vs_error_fini(&error);
    EXPECT_EQ(one->ops.unlink_file(one, "", &error), -QELT_EINVAL);
    EXPECT_EQ(one->ops.mkdir(one, "", &error), -QELT_EINVAL);
    EXPECT_EQ(one->ops.rename(one, "", "x", &error), -QELT_EINVAL);
    EXPECT_EQ(one->ops.rename(one, "x", "", &error), -QELT_EINVAL);
    EXPECT_TRUE(client.endpoints.empty());
    // A name goes out as the entry's path.
    EXPECT_EQ(one->ops.rmdir(one, "a", 0, &error), 0);
    EXPECT_EQ(client.endpoints, std::vector<std::string>{"rmdir"});
    vs_io_dir_put(one);
}

} // namespace
