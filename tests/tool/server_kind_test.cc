#include <gtest/gtest.h>
#include <string>

#include "tool/server_list.h"

namespace {

// The kinds are the service's names compared exactly: a name that differs in case or by a blank
// is another server, and a kind's name reads back as that kind.
TEST(ServerKind, NamesAreComparedExactly) {
    const struct {
        const char* name;
        Tool::ServerKind kind;
    } cases[] = {
        {"storage", Tool::ServerKind::Storage}, {"backup_server", Tool::ServerKind::BackupServer},
        {"web", Tool::ServerKind::Web},         {"rpc", Tool::ServerKind::Other},
        {"", Tool::ServerKind::Other},          {"Storage", Tool::ServerKind::Other},
        {"storage ", Tool::ServerKind::Other},  {"backup", Tool::ServerKind::Other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Tool::KindOf({"host.example", c.name, 443}), c.kind) << c.name;
        if (c.kind != Tool::ServerKind::Other) {
            EXPECT_EQ(std::string(Tool::KindName(c.kind)), c.name);
        }
    }
    EXPECT_EQ(std::string(Tool::KindName(Tool::ServerKind::Other)), "");
}

} // namespace
