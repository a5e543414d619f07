// The control commands through the interpreter alone (no endpoint): every command, its replies
// and its error texts, run in order against one manager; and the environment command lists.
#include "logging/control.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "logging/manager.h"
#include "logging/names.h"
#include "support.h"

namespace {

using namespace Logging;

class ControlCommands : public LoggingTest::Fixture {
protected:
    // Hands back the reply text as it stands, so errors and results arrive the same way and are
    // told apart by their wording alone.
    std::string Run(const std::string& line) { return ExecuteCommand(Manager(), line); }
    LoggingTest::TempDir m_dir;
};

struct Step {
    const char* command;
    const char* reply; // exact reply; "~text" means "starts with text"
};

// The rows share one manager and build on each other, so moving or dropping one changes what later
// rows find. For example "default a" has to precede "level <default> warn", because it is what
// sends the WARNING level to channel a, and "redirect a b" is refused until "tune b null" has made
// b.
TEST_F(ControlCommands, EveryCommandAndErrorTextInOrder) {
    const std::string file = m_dir.File("a.log");
    // The values given here, append=0 and maxSize=2048, come back in configStart below; change
    // them in both places.
    const std::string tuneFile = "tune a file file=" + file + ",append=0,maxSize=2048";
    // 0x30 is what the words "timestamp tid" add up to in the flags step further down.
    const std::string flags30 = "flags=" + FlagsToString(0x30);
    const std::string flagsDefault = "flags=" + FlagsToString(LOG_DEFAULT_FLAGS);
    const std::string configStart =
        "name=a,type=file,enabled=yes,level=INFORMATION," + flagsDefault +
        ",msgprefix=,redirect=<not redirected>,links=<no links>,append=0,active=1,"
        "oneday=0,maxSize=2048,file=" +
        file;
    // The tilde leaves open what the config reply says after the file name; the start and the
    // closing semicolon are still checked.
    const std::string configPrefix = "~" + configStart;
    // Rows hold bare pointers, some from c_str() of the strings above, so those strings must stay
    // named locals that live, unchanged, as long as the table. Several rows come in pairs: the
    // refused flag word is followed by a query showing the old flags, and maxSize=0x200 by one
    // reading 512. Once a redirects to b, b to a would close a loop, and "<self>" undoes the
    // redirection before the link rows repeat that check.
    const Step steps[] = {
        {"list", ""},
        {"LIST", ""},
        {"", "Error: unsupported command"},
        {"   ", "Error: unsupported command"},
        {"bogus a", "Error: unsupported command"},
        {"tune a file", "Error: invalid file name"},
        {"tune a gate", "Error: unable to tune channel: LOGGING_RC_INVALID_PARAM"},
        {"tune a custom x=1", "Error: unable to tune channel: LOGGING_RC_INVALID_PARAM"},
        {"tune a sharedfile timeout=5", "Error: invalid file name"},
        {"tune a filefolder prefix=x", "Error: invalid file name"},
        {"tune", "Error: invalid parameters"},
        {tuneFile.c_str(), "ok"},
        {"config", "Error: invalid parameters"},
        {"config nothere", "Error: unable to retrieve channel config: LOGGING_RC_CHANNEL_DOES_NOT_EXIST"},
        {"config a", configPrefix.c_str()},
        {"default", "name=debugger"},
        {"default a b", "Error: invalid parameters"},
        {"default re:x", "Error: unable to set default channel: LOGGING_RC_INVALID_PARAM"},
        {"default a", "ok"},
        {"default", "name=a"},
        {"level <default> warn", "ok"},
        {"level <default>", "WARNING"},
        {"level a bogus", "Error: invalid level identifier"},
        {"level", "Error: invalid parameters"},
        {"level nothere", "Error: unable to retrieve channel config: LOGGING_RC_CHANNEL_DOES_NOT_EXIST"},
        {"flags a timestamp bogus", "Error: invalid flag: bogus"},
        {"flags a", flagsDefault.c_str()},
        {"flags a timestamp tid", "ok"},
        {"flags a", flags30.c_str()},
        {"prop a maxSize=0x200", "ok"},
        {"prop a maxSize", "maxSize=512"},
        {"prop a x=a b", "Error: unable to set property: LOGGING_RC_PROPERTY_TYPE_MISMATCH"},
        {"prop a y=7", "ok"},
        {"prop a y", "props=1,y=7"},
        {"prop a nothere", "Error: unable to get property: LOGGING_RC_NO_SUCH_PROPERTY"},
        {"prop a", "Error: invalid parameters"},
        {"redirect a b", "Error: unable to set redirection: LOGGING_RC_CHANNEL_DOES_NOT_EXIST"},
        {"tune b null", "ok"},
        {"redirect a b", "ok"},
        {"redirect b a", "Error: unable to set redirection: LOGGING_RC_ENDLESS_LOOP"},
        {"redirect a <self>", "ok"},
        {"link b a", "ok"},
        {"link a b", "Error: unable to link channels: LOGGING_RC_ENDLESS_LOOP"},
        {"unlink b a", "ok"},
        {"unlink b a", "Error: unable to unlink channels: LOGGING_RC_CHANNEL_DOES_NOT_EXIST"},
        {"link b", "Error: invalid parameters"},
        {"disable a", "ok"},
        {"list",
         "name=a,type=file,enabled=0,level=WARNING,default=1;name=b,type=null,enabled=1,level=INFORMATION,"
         "default=0"},
        {"enable a", "ok"},
        {"disable nothere", "Error: unable to retrieve channel config: LOGGING_RC_CHANNEL_DOES_NOT_EXIST"},
        {"trace", "Error: tracepoint with specified id is not registered"},
        {"trace 1 2", "Error: tracepoint with specified id is not registered"},
        {"trace 1 2 3", "Error: invalid parameters"},
        {"delete zzz", "Error: unable to delete channel: LOGGING_RC_CHANNEL_DOES_NOT_EXIST"},
        {"delete b", "ok"},
        {"tune c console", "ok"},
        {"tune d debugger", "ok"},
        {"Delete c", "ok"},
    };
    for (const Step& step : steps) {
        // All rows fail at the same few lines below, so the trace is what tells which command went
        // wrong.
        SCOPED_TRACE(step.command);
        const std::string reply = Run(step.command);
        // An empty expected reply is fine here: its first character is the terminating zero, so it
        // falls to the exact comparison.
        if (step.reply[0] == '~') {
            // One is taken off the length and one added to the pointer to leave out the tilde. A
            // reply shorter than expected is not an error for substr, it just compares unequal.
            EXPECT_EQ(reply.substr(0, std::strlen(step.reply) - 1), step.reply + 1);
            EXPECT_EQ(reply.back(), ';');
        } else {
            EXPECT_EQ(reply, step.reply);
        }
    }
    // The refused flag word changed nothing; the final state is what the commands said.
    std::unique_ptr<ChannelConfig> config;
    // Asserted rather than expected, since the lines below dereference the clone.
    ASSERT_EQ(Manager().CloneChannelConfig("a", config), 0u);
    EXPECT_EQ(config->flags, 0x30u);
    // Channel a never had its level set by name; the value came through "<default>" while a was
    // the default channel.
    EXPECT_EQ(config->level, WARNING);
    EXPECT_TRUE(config->enabled);
    EXPECT_EQ(Manager().GetDefaultChannel(), "a");
}

TEST_F(ControlCommands, ConfigListsPropertiesAndOverrides) {
    ASSERT_EQ(Run("tune n null"), "ok");
    EXPECT_EQ(Run("config n"), std::string("name=n,type=null,enabled=yes,level=INFORMATION,flags=<none>") +
                                   ",msgprefix=,redirect=<not redirected>,links=<no links>;");
    ASSERT_EQ(Run("prop n k=5"), "ok");
    ASSERT_EQ(Run("prop n j=6"), "ok");
    ASSERT_EQ(Run("tune m null"), "ok");
    // The first name is the one attached to the second: n then lists m among its links, as the
    // last check shows.
    ASSERT_EQ(Run("link m n"), "ok");
    // The 30 characters end at the "e" of "enabled"; the rest of the default channel's reply is
    // left open.
    EXPECT_EQ(Run("config <default>").substr(0, 30), "name=<default>,type=debugger,e");
    // Properties come out sorted by name, j before k, although k was set first. The number after
    // props= counts them.
    EXPECT_EQ(Run("config n"), std::string("name=n,type=null,enabled=yes,level=INFORMATION,flags=<none>") +
                                   ",msgprefix=,redirect=<not redirected>,links=m,props=1,j=6,k=5;");
}

TEST_F(ControlCommands, PropertyValueStartsAfterThePropertyWordsEquals) {
    // A channel name holding "=" does not move where the value starts.
    ASSERT_EQ(Manager().TuneChannel("x=y", NullConfig()), 0u);
    // Splitting at the first "=" of the line would give the value "y k=12"; the expected value is
    // 12.
    ASSERT_EQ(Run("prop x=y k=12"), "ok");
    EXPECT_EQ(Run("prop x=y k"), "props=1,k=12");
}

TEST_F(ControlCommands, StatCountsNamesAndUsage) {
    ASSERT_EQ(Run("tune s null"), "ok");
    log_write_raw("s", 2, "x", 1);
    log_write_raw("s", 2, "x", 1);
    const std::string stat = Run("stat");
    // Searched for rather than compared whole, so other channels in the reply do not matter.
    EXPECT_NE(stat.find("name=s,count=2,exists=1,usageCount=2"), std::string::npos) << stat;
    ASSERT_EQ(Run("delete s"), "ok");
    // Deleting the channel clears exists and usageCount, but the count of 2 stays under its name.
    EXPECT_NE(Run("stat").find("name=s,count=2,exists=0,usageCount=0"), std::string::npos);
}

TEST_F(ControlCommands, TuneReadsNumbersAsTheRuntimeDoes) {
    // Decimal only, saturated: "0x100" reads 0, a huge value the 32-bit maximum.
    ASSERT_EQ(Run("tune f file file=" + m_dir.File("f.log") + ",maxSize=0x100"), "ok");
    // Reading stops at the "x", which leaves the leading 0. The prop command differs: it takes
    // 0x200 as 512.
    EXPECT_EQ(Run("prop f maxSize"), "maxSize=0");
    ASSERT_EQ(Run("tune f file file=" + m_dir.File("f.log") + ",maxSize=99999999999"), "ok");
    EXPECT_EQ(Run("prop f maxSize"), "maxSize=2147483647");
}

TEST_F(ControlCommands, EnvironmentListRunsEveryPieceInOrder) {
    // Empty pieces, spaces around a piece and the unknown "bogus" must not disturb the others. The
    // order matters, as level and default both name the channel that the first piece creates. No
    // replies are collected here, so the effects are checked instead.
    RunEnvCommands(Manager(), ";tune e null;; level e warn ;default e;bogus;");
    EXPECT_EQ(Manager().GetDefaultChannel(), "e");
    EXPECT_EQ(Run("level e"), "WARNING");
}

} // namespace
