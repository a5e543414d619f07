// The program's own path, also for a program that the dynamic loader was started with as a
// command (as the launcher runs the tool), where /proc/self/exe names the loader.
#include "platform/module_path.h"

#include <cstdio>
#include <cstdlib>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <string>
#include <unistd.h>

namespace {

// The loader this test program asks for, as its interpreter names it.
std::string OwnInterpreter() {
    std::string interpreter;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* found) {
            // The first object is the program itself.
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i)
                if (info->dlpi_phdr[i].p_type == PT_INTERP)
                    *static_cast<std::string*>(found) =
                        reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
            return 1;
        },
        &interpreter);
    return interpreter;
}

// What the helper prints when started by `command` from the folder `folder`.
std::string HelperSays(const std::string& command, const std::string& folder) {
    const std::string line = "cd '" + folder + "' && " + command;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    std::string out;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = ::pclose(pipe);
    return status == 0 ? out : "exit " + std::to_string(status) + ": " + out;
}

TEST(ModulePath, AProgramRunThroughTheLoaderFindsItsOwnFileNotTheLoaders) {
    char* resolved = ::realpath(KESTRIN_MODULE_PATH_HELPER, nullptr);
    ASSERT_NE(resolved, nullptr);
    const std::string helper = resolved;
    std::free(resolved);
    const std::string folder = helper.substr(0, helper.rfind('/'));
    const std::string name = helper.substr(helper.rfind('/') + 1);
    const std::string loader = OwnInterpreter();
    ASSERT_FALSE(loader.empty());
    const std::string expected = helper + "\n" + folder + "\n";
    struct Case {
        const char* what;
        std::string command;
    };
    const Case cases[] = {
        {"started by the system", "'" + helper + "'"},
        {"through the loader", "'" + loader + "' '" + helper + "'"},
        {"through the loader, by a relative name", "'" + loader + "' ./'" + name + "'"},
        {"through the loader, with another first argument",
         "'" + loader + "' --argv0 other '" + helper + "'"},
        {"through the loader with its options",
         "'" + loader + "' --inhibit-cache --library-path /nowhere '" + helper + "'"},
    };
    for (const Case& c : cases) EXPECT_EQ(HelperSays(c.command, folder), expected) << c.what;
}

} // namespace
