/*
 * Tests how configuration files turn into log channels, from the folder scan down to single
 * attributes. Most tests copy fixture files into a temporary folder, initialise the library with a
 * mode and log a program record, which can set off the reading; they then compare the manager's
 * channel names and the captured lines of the library's own trace channel. Files must be in place
 * before that first record, because they are read once. A derived fixture skips the scan and
 * builds channel settings straight from a parsed XML tree.
 */
#include "logging/config_file.h"

#include <algorithm>
#include <cstdarg>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "formats/xml_node.h"
#include "logging/manager.h"
#include "logging/self_trace.h"
#include "support.h"

namespace {

using namespace Logging;
using LoggingTest::Capture;
using LoggingTest::TempDir;

const std::string kFixtures = KESTRIN_LOGGING_FIXTURES;

// The captured trace channel is itself a channel of the manager, which is why "logging-trace"
// stands in each expected list, even when no file is read.
class ConfigFiles : public LoggingTest::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        m_trace = std::make_unique<Capture>("t");
        // This has to come before log_initialize, so that messages about finding, skipping and
        // parsing files are recorded; Traced and Trace see nothing else.
        m_trace->TuneAs(kTraceChannel, 1, 0);
    }
    void TearDown() override {
        m_trace.reset();
        Fixture::TearDown();
    }
    // Puts a fixture into the scanned folder, under the name `as` if one is given. The mode is set
    // explicitly because a copied file can take over the permissions of its source, and one that
    // others may write would be skipped instead of read.
    void Copy(const char* name, const char* as = nullptr) {
        std::filesystem::copy_file(kFixtures + "/" + name, m_dir.File(as != nullptr ? as : name));
        chmod(m_dir.File(as != nullptr ? as : name).c_str(), 0644);
    }
    // Initialises with `mode`, then dispatches the first program record, which reads the files.
    void Load(int32_t mode, const char* file = nullptr) {
        const _log_init_config init{
            m_dir.Path().c_str(), m_dir.Path().c_str(), file, false, false, 0, 0, mode};
        ASSERT_NE(log_initialize(&init, nullptr), 0);
        // The format "first" has no conversions, so the empty argument list is not read.
        va_list none{};
        log_vprint("first", 2, nullptr, "first", none);
    }
    // Compares whole entries, so `text` must be the complete message as logged at level 2; part of
    // a message does not match. Search the result of Trace for that.
    bool Traced(const std::string& text) const {
        const auto entries = m_trace->Entries();
        return std::find(entries.begin(), entries.end(), "t|2|" + text) != entries.end();
    }
    std::string Trace() const {
        std::string all;
        for (const std::string& e : m_trace->Entries()) all += e + "\n";
        return all;
    }
    std::vector<std::string> Channels() { return Manager().GetChannelNames(); }

    TempDir m_dir;
    std::unique_ptr<Capture> m_trace;
};

// One bad file or value does not stop the rest: the parser error in broken.config is traced while
// "con" and "net" still appear, and each invalid property, type or level word leaves its own trace
// line.
TEST_F(ConfigFiles, EveryConfigFileOfTheFolderIsApplied) {
    Copy("channels.config");
    Copy("broken.config");
    Load(2);
    EXPECT_EQ(Channels(), (std::vector<std::string>{"con", "logging-trace", "net"})) << Trace();
    EXPECT_TRUE(Traced("Parsing configuration files: " + m_dir.Path() + "/*.config"));
    EXPECT_TRUE(Traced("Processing " + m_dir.File("broken.config")));
    EXPECT_TRUE(Traced("XML parser error. Line 4, Column 3")) << Trace();
    EXPECT_TRUE(Traced("PropReader: invalid dword property: abc"));
    EXPECT_TRUE(Traced("PropReader: unsupported property type: float"));
    EXPECT_TRUE(Traced("GetEventLevel: invalid event level value: bogus"));
    EXPECT_TRUE(Traced("LinkChannel: con linked to net"));

    EXPECT_EQ(Manager().GetDefaultChannel(), "net");
    uint32_t size = 0;
    EXPECT_EQ(Manager().GetDWordProperty("net", "maxSize", size), 0u);
    EXPECT_EQ(size, 1024u);
    std::unique_ptr<ChannelConfig> net;
    // The pointer has the base type, and the cast below is unchecked: it holds only as long as the
    // fixture declares "net" as a file channel.
    ASSERT_EQ(Manager().CloneChannelConfig("net", net), 0u);
    EXPECT_EQ(net->level, 1);
    EXPECT_FALSE(static_cast<FileConfig&>(*net).append);
    std::unique_ptr<ChannelConfig> con;
    ASSERT_EQ(Manager().CloneChannelConfig("con", con), 0u);
    EXPECT_EQ(con->level, 2); // the invalid setlevel word gives information
    EXPECT_EQ(con->flags, 0x1008F4u | OF_NOSTDERR);
    EXPECT_EQ(con->msgprefix, "[777]");
    EXPECT_TRUE(std::filesystem::exists(m_dir.File("net.log")));
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("noid.log")));
}

// A record on the trace channel must not set off the reading, so "other" is absent until the
// record on "x". Removing "other" afterwards makes a second reading visible: if the next record
// read the folder again, the channel would come back.
TEST_F(ConfigFiles, FilesAreReadOnceAndOnlyForProgramRecords) {
    Copy("other.config");
    const _log_init_config init{m_dir.Path().c_str(), m_dir.Path().c_str(), nullptr, false, false, 0, 0, 2};
    ASSERT_NE(log_initialize(&init, nullptr), 0);
    va_list none{};
    log_vprint(kTraceChannel, 2, nullptr, "library trace", none);
    EXPECT_EQ(Channels(), (std::vector<std::string>{"logging-trace"}));
    log_vprint("x", 2, nullptr, "program", none);
    EXPECT_EQ(Channels(), (std::vector<std::string>{"logging-trace", "other"}));
    Manager().RemoveChannel("other");
    log_vprint("x", 2, nullptr, "again", none);
    EXPECT_EQ(Channels(), (std::vector<std::string>{"logging-trace"}));
}

// The fixture's file name and root element have to match the base name of the test program, so
// renaming the test binary means changing logging_tests.config too.
TEST_F(ConfigFiles, ModeOneReadsOnlyTheProgramsOwnFile) {
    Copy("logging_tests.config");
    Copy("other.config");
    Load(1);
    // The root is named after the program: "<base name>/logging" is read, "config/logging" is not.
    EXPECT_EQ(Channels(), (std::vector<std::string>{"logging-trace", "mine"})) << Trace();
    EXPECT_TRUE(Traced("Skip " + m_dir.File("other.config")));
}

// named.xml does not end in ".config", so only its name in the init settings can lead to it.
// channels.config does, yet is left alone: neither "con" nor "net" appears.
TEST_F(ConfigFiles, ModeThreeReadsTheNamedFile) {
    Copy("other.config", "named.xml");
    Copy("channels.config");
    Load(3, "named.xml");
    EXPECT_EQ(Channels(), (std::vector<std::string>{"logging-trace", "other"}));
}

// Mode 2 would apply this same file, so the missing "other" is due to the mode alone.
TEST_F(ConfigFiles, ModeZeroReadsNothing) {
    Copy("other.config");
    Load(0);
    EXPECT_EQ(Channels(), (std::vector<std::string>{"logging-trace"}));
}

TEST_F(ConfigFiles, FilesOthersMayWriteAreSkipped) {
    Copy("other.config");
    // Must follow Copy, which sets 0644; 0666 adds the write bits for group and others.
    chmod(m_dir.File("other.config").c_str(), 0666);
    Load(2);
    EXPECT_EQ(Channels(), (std::vector<std::string>{"logging-trace"}));
    EXPECT_TRUE(
        Traced("Skip " + m_dir.File("other.config") + ": not owned by this user, or writable by others"))
        << Trace();
}

// The target is a valid file with mode 0644 whose name does not end in ".config", so the link is
// the only way to it and the only reason to skip it. The last check shows that the link was not
// handed to the parser as well.
TEST_F(ConfigFiles, SymbolicLinksAreSkipped) {
    Copy("other.config", "target.xml");
    std::filesystem::create_symlink(m_dir.File("target.xml"), m_dir.File("other.config"));
    Load(2);
    EXPECT_EQ(Channels(), (std::vector<std::string>{"logging-trace"}));
    EXPECT_TRUE(Traced("Skip " + m_dir.File("other.config") + ": a symbolic link")) << Trace();
    EXPECT_EQ(Trace().find("XML parser error"), std::string::npos) << Trace();
}

// A pipe at a configuration file's name is neither waited for nor read.
TEST_F(ConfigFiles, APipeIsSkippedAtOnce) {
    const std::string path = m_dir.File("other.config");
    // Opening a pipe to read normally blocks until a writer opens it, hence the time limit around
    // Load. Mode 0600 lets no one else write, so the skip comes from the kind of file and not from
    // its permissions.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_TRUE(LoggingTest::ReturnsWithin([&] { Load(2); }, path));
    EXPECT_EQ(Channels(), (std::vector<std::string>{"logging-trace"}));
    EXPECT_TRUE(Traced("Skip " + path + ": not a regular file")) << Trace();
    EXPECT_EQ(Trace().find("XML parser error"), std::string::npos) << Trace();
}

// Turns single elements of attributes.config into settings without tuning a channel, so a test can
// check values that would otherwise need an open output.
class ConfigAttributes : public ConfigFiles {
protected:
    void SetUp() override {
        ConfigFiles::SetUp();
        FileStream stream(kFixtures + "/attributes.config");
        uint32_t line = 0;
        uint32_t column = 0;
        ASSERT_TRUE(ParseXml(m_root, stream, line, column));
    }
    // Returns a new object on each call, for the first child of "logging" with this id, or null if
    // there is none. The tests use the result unchecked, so an id they name must exist in the
    // fixture.
    std::unique_ptr<ChannelConfig> Build(const std::string& id) {
        for (const auto& child : m_root->FindChild("logging")->children) {
            if (child->GetAttribute("id", "") == id) return BuildChannelConfig(*child);
        }
        return nullptr;
    }
    std::unique_ptr<xml_node> m_root;
};

// An unknown word in a flags list is traced and dropped while the others count: "badflag" still
// gives 0x1010. Attributes for single flags change one bit each: "bools" ends as 0x1000F4 with
// OF_TID cleared and OF_DUMPLINE set.
TEST_F(ConfigAttributes, FlagsWordsAndSingleFlags) {
    EXPECT_EQ(Build("flags")->flags, 0x30u);
    EXPECT_EQ(Build("badflag")->flags, 0x1010u);
    EXPECT_TRUE(Traced("GetFlags: invalid flag value: time"));
    EXPECT_EQ(Build("stderr")->flags, 0x1008F4u | OF_NOSTDERR);
    auto bools = Build("bools");
    EXPECT_EQ(bools->flags, (0x1000F4u & ~static_cast<uint32_t>(OF_TID)) | OF_DUMPLINE);
    EXPECT_TRUE(bools->enabled);
    EXPECT_FALSE(static_cast<FileConfig&>(*bools).append);
}

// The casts are unchecked, so each id must build the kind that its cast names. An unknown level
// word falls back to 2, as it does for "con" above.
TEST_F(ConfigAttributes, NumbersAndKindDefaults) {
    EXPECT_EQ(static_cast<FileConfig&>(*Build("oneday")).maxSize, 0xFFFFFFFFu);
    auto scope = Build("scope");
    EXPECT_EQ(static_cast<LogScopeConfig&>(*scope).compress, 2u);
    EXPECT_EQ(static_cast<LogScopeConfig&>(*scope).maxFiles, 32u);
    auto defaults = Build("defaults");
    EXPECT_EQ(static_cast<LogScopeConfig&>(*defaults).compress, 0u);
    EXPECT_EQ(static_cast<LogScopeConfig&>(*defaults).extension, "log");
    auto numbers = Build("numbers");
    EXPECT_EQ(static_cast<SharedFileConfig&>(*numbers).maxSize, 0x2000000u);
    EXPECT_EQ(static_cast<SharedFileConfig&>(*numbers).timeout, 5u);
    EXPECT_EQ(numbers->flags, 0x1030F4u);
    auto folder = Build("folder");
    EXPECT_EQ(static_cast<FileFolderConfig&>(*folder).folder, "logs");
    EXPECT_EQ(static_cast<FileFolderConfig&>(*folder).maxAge, 3u);
    EXPECT_EQ(static_cast<FileFolderConfig&>(*folder).scanPeriod, 1800000u);
    auto level = Build("level");
    EXPECT_EQ(level->level, 2);
    EXPECT_TRUE(Traced("GetEventLevel: invalid event level value: critical"));
}

} // namespace
