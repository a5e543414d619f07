/*
 * Exercises channel configurations as objects, as tagged byte streams and as plain C records.
 * Serialize writes typed items one after another and Deserialize reads them back in the same order
 * through a TypedReader, so the order of the fields is part of the format. MakeChannelConfig turns
 * a C record into an object; ToFlat and ToSelfContainedCStruct go the other way. The last tests
 * settle who owns a tracer reference and a record's strings.
 */
#include "logging/channel_config.h"

#include <cstring>
#include <gtest/gtest.h>

#include "logging/names.h"
#include "support.h"

namespace {

using namespace Logging;

// The sizes are given apart because the pieces hold zero bytes, where strlen would stop: "bool\0"
// is five bytes, not four. Each piece needs its size at the same place in the second list; a
// shorter list would be read past its end.
std::vector<uint8_t> Bytes(std::initializer_list<const char*> pieces, std::initializer_list<size_t> sizes) {
    std::vector<uint8_t> out;
    auto size = sizes.begin();
    for (const char* piece : pieces) {
        out.insert(out.end(), piece, piece + *size);
        ++size;
    }
    return out;
}

TEST(LoggingConfig, DefaultFileConfigurationSerialisesToNineItems) {
    FileConfig config;
    std::vector<uint8_t> bytes;
    config.Serialize(bytes);
    // Each item is a four-byte tag and its value, numbers lowest byte first: F4 00 10 00 is
    // 0x1000F4 and 00 00 10 00 is 0x100000. An empty string is its tag and four zero bytes.
    const std::vector<uint8_t> expected =
        Bytes({"dwrd\x04\0\0\0", "bool\x01", "dwrd\x02\0\0\0", "dwrd\xF4\0\x10\0", "str \0\0\0\0", "bool\x01",
               "bool\0", "dwrd\0\0\x10\0", "str \0\0\0\0"},
              {8, 5, 8, 8, 8, 5, 5, 8, 8});
    EXPECT_EQ(bytes.size(), 63u);
    EXPECT_EQ(bytes, expected);
}

TEST(LoggingConfig, EveryKindRoundTrips) {
    std::vector<std::unique_ptr<ChannelConfig>> configs;
    auto file = std::make_unique<FileConfig>("a.log", false, 77, true);
    auto scope = std::make_unique<LogScopeConfig>();
    scope->folder = "f";
    scope->prefix = "p";
    scope->compress = 2;
    auto gate = std::make_unique<GateConfig>();
    gate->server = "127.0.0.1";
    gate->port = 24111;
    gate->filter = false;
    auto folder = std::make_unique<FileFolderConfig>();
    folder->maxAge = 3;
    folder->extension = "txt";
    auto shared = std::make_unique<SharedFileConfig>("s.log", 9, 100, true);
    configs.push_back(std::make_unique<NullConfig>());
    configs.push_back(std::make_unique<DebuggerConfig>());
    configs.push_back(std::make_unique<ConsoleConfig>());
    configs.push_back(std::move(file));
    configs.push_back(std::make_unique<CustomConfig>());
    configs.push_back(std::move(scope));
    configs.push_back(std::move(gate));
    configs.push_back(std::move(folder));
    configs.push_back(std::move(shared));
    for (auto& config : configs) {
        config->level = 4;
        config->enabled = false;
        config->msgprefix = "[x] ";
        std::vector<uint8_t> bytes;
        config->Serialize(bytes);
        // Clone gives an object with default fields, so what the copy holds after Deserialize came
        // from the bytes. Serialising it again then compares every written field at once.
        std::unique_ptr<ChannelConfig> copy = config->Clone();
        TypedReader reader(bytes);
        copy->Deserialize(reader);
        EXPECT_EQ(reader.Remaining(), 0u) << TypeToString(config->GetType());
        std::vector<uint8_t> again;
        copy->Serialize(again);
        EXPECT_EQ(again, bytes) << config->GetType();
        EXPECT_EQ(copy->level, 4);
        EXPECT_FALSE(copy->enabled);
    }
}

TEST(LoggingConfig, DamagedTextThrowsAndKeepsEarlierFields) {
    FileConfig source("x.log", true, 5, false);
    source.level = 3;
    std::vector<uint8_t> bytes;
    source.Serialize(bytes);
    bytes.resize(bytes.size() - 2); // the file name's bytes are cut short
    FileConfig target;
    TypedReader reader(bytes);
    try {
        target.Deserialize(reader);
        FAIL() << "no exception";
    } catch (const TypedReadError& e) {
        EXPECT_GT(e.Position(), 0u);
    }
    // Fields are stored as they are read and the name comes last: its length still says 5 while
    // only 3 bytes follow, so the throw comes after level and maxSize are set.
    EXPECT_EQ(target.level, 3);
    EXPECT_EQ(target.maxSize, 5u);

    // A wrong tag is damage as well, and so is a type item of another kind.
    std::vector<uint8_t> wrongTag = bytes;
    // The type item takes the first 8 bytes, so offset 8 is the tag of the next item, a bool.
    std::memcpy(wrongTag.data() + 8, "dwrd", 4);
    TypedReader second(wrongTag);
    EXPECT_THROW(FileConfig().Deserialize(second), TypedReadError);
    TypedReader third(bytes);
    EXPECT_THROW(ConsoleConfig().Deserialize(third), TypedReadError);
}

TEST(LoggingConfig, MakeChannelConfigChecksTypeAndSize) {
    _log_file_channel_config file{};
    file.size = 48;
    file.type = LOG_TYPE_FILE;
    file.enabled = true;
    file.level = 1;
    file.flags = 0x1000F4;
    file.append = true;
    file.maxSize = 10;
    file.file = "cvt_event.log";
    auto config = MakeChannelConfig(&file);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(static_cast<FileConfig&>(*config).file, "cvt_event.log");
    EXPECT_EQ(config->msgprefix, ""); // a null prefix reads as empty

    file.size = 40;
    EXPECT_EQ(MakeChannelConfig(&file), nullptr);
    _log_console_channel_config console{};
    console.size = 48;
    console.type = LOG_TYPE_CONSOLE;
    EXPECT_EQ(MakeChannelConfig(&console), nullptr);
    console.size = 32;
    for (uint32_t type : {3u, 5u, 11u}) {
        console.type = type;
        EXPECT_EQ(MakeChannelConfig(&console), nullptr) << type;
    }
    // The loop left type at 11; it is put back so that the type is not what refuses the record of
    // size 16.
    console.type = LOG_TYPE_CONSOLE;
    console.size = 16;
    EXPECT_EQ(MakeChannelConfig(&console), nullptr);
    EXPECT_EQ(MakeChannelConfig(nullptr), nullptr);

    _log_shared_file_channel_config shared{};
    shared.size = 56;
    shared.type = LOG_TYPE_SHAREDFILE;
    shared.oneday = true;
    auto sharedConfig = MakeChannelConfig(&shared);
    ASSERT_NE(sharedConfig, nullptr);
    EXPECT_TRUE(static_cast<SharedFileConfig&>(*sharedConfig).oneday);
}

TEST(LoggingConfig, CloneGivesDefaultsAndCopyCopies) {
    GateConfig gate;
    gate.server = "host";
    auto clone = gate.Clone();
    EXPECT_EQ(clone->GetType(), LOG_TYPE_GATE);
    EXPECT_EQ(static_cast<GateConfig&>(*clone).server, "");
    EXPECT_EQ(static_cast<GateConfig&>(*gate.Copy()).server, "host");
    EXPECT_EQ(ConsoleConfig().flags, 0x1008F4u);
    EXPECT_EQ(SharedFileConfig().flags, 0x1030F4u);
    EXPECT_EQ(LogScopeConfig().extension, "log");
}

class LoggingConfigChecks : public LoggingTest::Fixture {};

TEST_F(LoggingConfigChecks, CopyFromAnotherKindIsAProgrammingError) {
    FileConfig file;
    file.level = 1;
    ConsoleConfig console;
    console.level = 5;
    // A mismatch of kinds is recorded rather than thrown, and level stays 1 instead of becoming 5.
    file.CopyFrom(console);
    EXPECT_EQ(file.level, 1);
    EXPECT_EQ(LoggingTest::ProgrammingErrors(), (std::vector<std::string>{"GetType() == source.GetType()"}));
}

TEST_F(LoggingConfigChecks, CustomTracerIsCounted) {
    LoggingTest::Capture capture("c");
    {
        CustomConfig config;
        // The count follows the configs that hold the table: SetTracer takes it from 0 to 1,
        // CopyFrom to 2, a null tracer gives one back, and destroying config at the end of the
        // block brings it to 0.
        config.SetTracer(capture.Table());
        EXPECT_EQ(capture.RefCount(), 1);
        CustomConfig other;
        other.CopyFrom(config);
        EXPECT_EQ(capture.RefCount(), 2);
        other.SetTracer(nullptr);
        EXPECT_EQ(capture.RefCount(), 1);
    }
    EXPECT_EQ(capture.RefCount(), 0);
}

TEST(LoggingConfig, FlatRecordsAndSelfContainedCopies) {
    FileConfig config("one.log", true, 1, false);
    config.msgprefix = "p: ";
    auto* flat = config.ToFlat();
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(flat->size, 48u);
    EXPECT_EQ(flat->file, config.file.c_str()); // the plain record points into the object
    // Frees the record but not the name, which is still config's. It goes before config.file
    // changes below, as that would leave its pointer stale.
    log_free(flat);

    auto* own = static_cast<_log_file_channel_config*>(config.ToSelfContainedCStruct());
    ASSERT_NE(own, nullptr);
    // Changing both strings shows that own has text of its own: a pointer into config would now
    // read the new name or freed memory.
    config.file = "a much longer replacement name that moves the buffer.log";
    config.msgprefix.clear();
    EXPECT_STREQ(own->file, "one.log");
    EXPECT_STREQ(own->msgprefix, "p: ");
    EXPECT_EQ(own->type, LOG_TYPE_FILE);
    log_free(own);
}

} // namespace
