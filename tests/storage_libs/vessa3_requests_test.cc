// The directory library's requests over a client of our own that answers every request and
// records what it was given.
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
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
};
RecordingClient* g_client = nullptr;

char* Copy(const char* text) {
    char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    std::strcpy(copy, text);
    return copy;
}

int32_t Answer(vaultix_client*, vxs_call* call) {
    g_client->endpoints.push_back(call->endpoint);
    g_client->timeouts.push_back(call->timeout_ms);
    const char* json = "{}";
    if (std::strcmp(call->endpoint, "list") == 0) {
        std::string cursor;
        for (uint32_t i = 0; i < call->param_count; ++i)
            if (std::strcmp(call->params[i].name, "cursor") == 0) cursor = call->params[i].value;
        g_client->cursors.push_back(cursor);
        json = g_client->cursors.size() <= g_client->listingsBeforeTheLast ? g_client->listing.c_str()
                                                                           : R"({"entries":[],"next":null})";
    } else if (std::strcmp(call->endpoint, "stat") == 0)
        json = R"({"mode":16877,"size":0,"alloc":0,"flags":0,"mtime10ns":0})";
    else if (std::strcmp(call->endpoint, "open") == 0)
        json = R"({"fh":"h1"})";
    else if (std::strcmp(call->endpoint, "write") == 0)
        json = R"({"written":1})";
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
