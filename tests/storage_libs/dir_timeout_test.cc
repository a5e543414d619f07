// The directory library's time-outs as its requests carry them, over a client of our own that
// answers every request and records what it was given.
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "private/vxs_private.h"
#include "storage_abi/vessa3.h"

namespace {

// Drives the directory library over a fake client and checks the time-out each request carries.
// The library calls back through the operation table kOps, where Answer logs endpoint and time-out
// and returns a canned JSON success. The callbacks find the fake through g_client, which must
// therefore be set before the root directory is opened and stay valid until it is released.
struct RecordingClient {
    // Must stay the first member: the test casts the address of the whole struct to the client
    // handle, and the library finds the operation table there.
    vxs_client_head head;
    int refs = 1;
    std::vector<std::string> endpoints;
    std::vector<int32_t> timeouts;
};
RecordingClient* g_client = nullptr;

// Allocates with malloc, one byte more than the length for the terminator, so that the text
// outlives Answer, which hands it over in the call record.
char* Copy(const char* text) {
    char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    std::strcpy(copy, text);
    return copy;
}

// Endpoints not named below get an empty object, enough for calls that read no member of the
// answer. The stat mode 16877 is 0x41ED, a directory, and "written" is 1 to match the one-byte
// write of the test.
int32_t Answer(vaultix_client*, vxs_call* call) {
    g_client->endpoints.push_back(call->endpoint);
    g_client->timeouts.push_back(call->timeout_ms);
    const char* json = "{}";
    if (std::strcmp(call->endpoint, "stat") == 0)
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

TEST(Vessa3Timeouts, LargeTimeOutsAreClampedNeverCutToTheirLowBits) {
    RecordingClient client{{&kOps}};
    g_client = &client;
    auto* handle = reinterpret_cast<vaultix_client*>(&client);
    vs_error error;
    vs_error_init(&error);
    vs_dir* root = nullptr;
    ASSERT_EQ(vs_io_open_vaultix_dir_cl(handle, "/", &root, &error), 0);
    // 0x80000010 shows the difference: its low 31 bits are 16, so cutting it would give a time-out
    // of 16 ms instead of the largest one.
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
        // Drops what opening the root or the case before recorded, so that exactly the five calls
        // below are compared.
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
    vs_io_dir_put(root);
    // Back at the initial single reference: each Get made for the directory and the files was
    // matched by a Put.
    EXPECT_EQ(client.refs, 1);
    vs_error_fini(&error);
    g_client = nullptr;
}

} // namespace
