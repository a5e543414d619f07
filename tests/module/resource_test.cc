// Languages, localized members, the module archive's choice of file, and named strings.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "../archive/zip_writer.h"
#include "../core/runtime_assert_capture.h"
#include "core/languages.h"
#include "core/text_conversion.h"
#include "file/file_errors.h"
#include "file/memory_file.h"
#include "file/zip_dir.h"
#include "module/module_archive.h"
#include "module/xml_resource.h"

namespace {

namespace fs = std::filesystem;
using Common::WString;

// The archive lives in memory and takes over the file, so the caller has only the returned
// directory to keep.
std::unique_ptr<si_dir> Archive(const std::vector<ZipTest::Member>& members) {
    auto file = Common::MemoryFile::Create();
    const ZipTest::Bytes bytes = ZipTest::Write(members);
    file->Write(bytes.data(), bytes.size());
    return CreateZipDir(std::move(file));
}

// The marker texts let one string comparison tell a member that was not found from one that failed
// while being read. The error is asked for after the read because this form of Read hands back no
// count.
std::string Text(std::unique_ptr<si_file> member) {
    if (!member) return "<none>";
    std::string data(member->Size(), '\0');
    member->Read(data.data(), data.size());
    return member->HasError() ? "<error>" : data;
}

TEST(Languages, ChoiceFromTheEnvironment) {
    struct Row {
        std::map<std::string, std::string> env;
        std::vector<std::string> tags;
    };
    // The rows fix three rules. LC_ALL comes before LC_MESSAGES, and that before LANG. A default
    // country is dropped (de_DE gives de) while another is kept (es_MX), and zh_HK becomes zh_TW.
    // In "zh_TW:en_US:x:" the one-letter entry and the empty one at the end are skipped, which
    // leaves zh_TW and en.
    const Row rows[] = {
        {{{"LANG", "de_DE.UTF-8"}}, {"de"}},
        {{{"LANG", "en_US.UTF-8"}}, {"en"}},
        {{{"LANG", "zh_HK.UTF-8"}}, {"zh_TW"}},
        {{{"LANG", "en_GB@euro"}}, {"en_GB"}},
        {{{"LANG", "pt_BR"}, {"LC_MESSAGES", "es_MX.UTF-8"}}, {"es_MX"}},
        {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "fr_FR.UTF-8"}}, {"fr"}},
        {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "zh_TW:en_US:x:"}}, {"zh_TW", "en"}},
        // LANGUAGE counts only outside the "C" locale.
        {{{"LANGUAGE", "de"}}, {}},
        {{{"LANG", "C"}, {"LANGUAGE", "de"}}, {}},
        {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "de"}}, {"de"}},
        {{{"LANG", "POSIX"}}, {}},
        {{}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.env));
        // The variables come from the row through this callback, so the real environment neither
        // matters nor changes; null stands for an unset variable. The pointers refer to strings in
        // the row's map, which outlives the call.
        EXPECT_EQ(Common::GetPreferredUILanguages([&row](const char* name) -> const char* {
                      const auto it = row.env.find(name);
                      return it == row.env.end() ? nullptr : it->second.c_str();
                  }),
                  row.tags);
    }
    EXPECT_EQ(Common::NormalizeLanguageName("zh_HK"), "zh_TW");
    EXPECT_EQ(Common::NormalizeLanguageName("zh_Hant_TW"), "zh_TW");
    EXPECT_EQ(Common::NormalizeLanguageName("en_UK"), "en_GB");
    // A single letter is no language, the same rule that drops "x" from the LANGUAGE row above;
    // null is accepted and gives the same empty answer.
    EXPECT_EQ(Common::NormalizeLanguageName("d"), "");
    EXPECT_EQ(Common::NormalizeLanguageName(nullptr), "");
}

TEST(Languages, ListsWithFallbacks) {
    struct Row {
        std::vector<std::string> preferred, list;
    };
    // A fallback stands right behind the language it belongs to, so zh comes before en in the
    // first row. The last row shows that nothing is listed twice: the second de goes, and es adds
    // no second es_ES because the list has it already.
    const Row rows[] = {
        {{"zh_TW", "en"}, {"zh_TW", "zh", "en"}},
        {{"es"}, {"es", "es_ES"}},
        {{"pt_BR"}, {"pt_BR", "pt"}},
        {{"de"}, {"de"}},
        {{"de", "de", "es_ES", "es"}, {"de", "es_ES", "es"}},
    };
    for (const Row& row : rows) {
        Common::LanguageSettings settings;
        settings.SetLanguages(row.preferred);
        EXPECT_EQ(settings.GetLanguages(), row.list);
    }
}

// A loader registered while another runs comes before it and runs at once; registering again
// does nothing.
std::vector<std::string> g_calls;
void Inner() { g_calls.push_back("inner"); }
// Registering from inside a running loader is the case under test; the second call for Inner must
// add no further "inner" to the list.
void Outer() {
    g_calls.push_back("outer");
    Common::RegisterResourceLoader(&Inner);
    Common::RegisterResourceLoader(&Inner);
}
TEST(Languages, ResourceLoadersRunWhenRegistered) {
    // The list is a global because the loaders are plain functions without captures; clearing it
    // keeps a repeated run in the same process from counting old calls.
    g_calls.clear();
    Common::RegisterResourceLoader(&Outer);
    Common::RegisterResourceLoader(&Outer);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"outer", "inner"}));
    Common::UnregisterResourceLoader(&Outer);
    Common::UnregisterResourceLoader(&Inner);
    // Once unregistered, a loader counts as new and runs again: two entries so far plus this one
    // make three.
    Common::RegisterResourceLoader(&Inner);
    EXPECT_EQ(g_calls.size(), 3u);
    // The registration would outlast this test, so it is taken back.
    Common::UnregisterResourceLoader(&Inner);
}

TEST(ModuleResources, MembersByLanguage) {
    auto archive = Archive({{"res.txt", "root", 0}, {"de/res.txt", "german", 8}, {"only-root.txt", "r", 0}});
    ASSERT_TRUE(archive);
    EXPECT_EQ(Text(Common::OpenResourceForLanguage(archive.get(), "res.txt", "de")), "german");
    // The root counts as the English folder: "en" is answered from it, while "fr" finds nothing
    // because this call has no fallback to another language.
    EXPECT_EQ(Text(Common::OpenResourceForLanguage(archive.get(), "res.txt", "en")), "root");
    EXPECT_EQ(Text(Common::OpenResourceForLanguage(archive.get(), "res.txt", "fr")), "<none>");
    EXPECT_EQ(Text(Common::OpenResourceForLanguage(archive.get(), "res.txt", "")), "<none>");
    EXPECT_EQ(Text(Common::OpenResource(archive.get(), "only-root.txt", "en")), "r");
    EXPECT_EQ(Text(Common::OpenResource(nullptr, "res.txt", "en")), "<none>");
    // Without a language: the first of the user's languages that has it, else the root.
    // A member found in none of them comes from the root, and the tag says "en" (cut to fit).
    char tag[8] = "x";
    // No language folder holds this member, so the result is the same whatever languages the user
    // running the test has.
    EXPECT_EQ(Text(Common::OpenLocalizedResource(archive.get(), "only-root.txt", tag, sizeof tag)), "r");
    EXPECT_STREQ(tag, "en");
    // Two bytes leave room for one letter and the terminator, so "en" becomes "e". The tag is
    // written even though no member is found.
    char shortTag[2] = "x";
    EXPECT_EQ(Text(Common::OpenLocalizedResource(archive.get(), "missing", shortTag, sizeof shortTag)),
              "<none>");
    EXPECT_STREQ(shortTag, "e");
    uint32_t size = 1;
    // A name with its folder spelled out is found as it stands, although the language asked for is
    // "en".
    auto bytes = Common::ReadResource(archive.get(), "de/res.txt", "en", size);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.get()), size), "german");
    EXPECT_FALSE(Common::ReadResource(archive.get(), "missing", "en", size));
    // A failed read sets the size back to 0; it was 6 after "german".
    EXPECT_EQ(size, 0u);
}

TEST(ModuleResources, CorruptMemberIsNotRead) {
    ZipTest::Member bad{"bad.bin", std::string(3000, 'q'), 8};
    bad.badCrc = true;
    auto archive = Archive({bad, {"empty", "", 0}});
    uint32_t size = 1;
    EXPECT_FALSE(Common::ReadResource(archive.get(), "bad.bin", "en", size));
    // An empty member gives null just like a damaged one, so the pointer alone does not tell a
    // caller which it was.
    EXPECT_FALSE(Common::ReadResource(archive.get(), "empty", "en", size));
}

// The member wrapper keeps a copy of the member's error and then reads nothing more.
TEST(ModuleResources, WrapperTakesTheMembersError) {
    ZipTest::Member bad{"bad.bin", std::string(3000, 'q'), 8};
    bad.badCrc = true;
    auto archive = Archive({bad, {"good.txt", "good data", 8}});
    // Null passes through, so the result of an open can be wrapped unchecked and tested once
    // afterwards.
    EXPECT_FALSE(Common::WrapResourceMember(nullptr));

    auto good = Common::WrapResourceMember(Common::OpenResource(archive.get(), "good.txt", "en"));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->Size(), 9u);
    std::string data(9, '\0');
    good->Read(data.data(), data.size());
    EXPECT_FALSE(good->HasError());
    EXPECT_EQ(data, "good data");
    // A member is read once: its refusal to rewind becomes the wrapper's error.
    good->Rewind();
    EXPECT_EQ(good->LastError().GetCode(), 0x4000Eu);
    // The location names the member's own function and not the wrapper's, which shows that the
    // copy keeps the place where the error arose.
    EXPECT_STREQ(good->LastError().GetLocation().Function, "file_in_zip::Rewind");

    // The same read through the bare member gives the error the wrapper must copy.
    auto bare = Common::OpenResource(archive.get(), "bad.bin", "en");
    std::string bytes(3000, '\0');
    bare->Read(bytes.data(), bytes.size());
    ASSERT_TRUE(bare->HasError());
    const Common::Error expected = bare->TakeError();

    // The member is opened a second time because the bare one above has been read, and a member
    // cannot be rewound.
    auto wrapped = Common::WrapResourceMember(Common::OpenResource(archive.get(), "bad.bin", "en"));
    ASSERT_TRUE(wrapped);
    // The loop reads until no bytes come or an error is held: a wrong checksum can only be known
    // once the whole member has been read, so the first call need not report it.
    uint64_t read = 0;
    wrapped->Read(bytes.data(), bytes.size(), read);
    while (read != 0 && !wrapped->HasError()) wrapped->Read(bytes.data(), bytes.size(), read);
    ASSERT_TRUE(wrapped->HasError());
    const Common::Error copied = wrapped->LastError();
    EXPECT_EQ(copied.GetCode(), expected.GetCode());
    EXPECT_EQ(Common::UnicodeToUtf8(copied.GetText()), Common::UnicodeToUtf8(expected.GetText()));
    EXPECT_STREQ(copied.GetLocation().Function, expected.GetLocation().Function);
    // Nothing more is read, rewound or sized once the error is held.
    wrapped->Rewind();
    wrapped->Read(bytes.data(), bytes.size(), read);
    EXPECT_EQ(read, 0u);
    // The member has 3000 bytes, but a wrapper holding an error answers 0.
    EXPECT_EQ(wrapped->Size(), 0u);
    EXPECT_EQ(wrapped->LastError().GetCode(), expected.GetCode());
}

// The program's archive is "<program>.dat" when that file is trusted, else the program file.
class ModuleArchiveFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kestrin-archive-XXXXXX").string();
        // mkdtemp replaces the X characters in the string itself, so the folder's name is taken
        // from the pattern only after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }
    void Write(const fs::path& path, const std::string& origin, mode_t mode = 0644) {
        fs::create_directories(path.parent_path());
        // The temporary stream is closed at the end of this statement, so the data is in the file
        // before its mode is set and before the file is opened as an archive.
        std::ofstream(path, std::ios::binary) << ZipTest::Write({{"origin", origin, 0}}, {"program stub "});
        // The mode is set explicitly because the umask would alter that of a new file, and
        // rewriting an existing file keeps its old mode.
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    // The path given is always the program's. The text of the "origin" member then reveals which
    // file was opened, and "en" is the language that reads from the root.
    std::string Origin(const fs::path& program) {
        auto archive = Common::OpenModuleArchive(Common::Utf8ToUnicode(program.string()).c_str());
        return archive ? Text(Common::OpenResourceForLanguage(archive.get(), "origin", "en"))
                       : "<no archive>";
    }
    fs::path m_dir;
};

TEST_F(ModuleArchiveFile, DatBesideTheProgramWins) {
    Write(m_dir / "tool", "program");
    EXPECT_EQ(Origin(m_dir / "tool"), "program");
    Write(m_dir / "tool.dat", "dat");
    // The same program path now gives another answer, so the choice is made anew at each open.
    EXPECT_EQ(Origin(m_dir / "tool"), "dat");
    // The extension is replaced; a "." in a folder name is no extension.
    Write(m_dir / "rel.2" / "prog.exe", "program");
    Write(m_dir / "rel.2" / "prog.dat", "dat");
    EXPECT_EQ(Origin(m_dir / "rel.2" / "prog.exe"), "dat");
    Write(m_dir / "rel.2" / "other", "program");
    EXPECT_EQ(Origin(m_dir / "rel.2" / "other"), "program");
}

TEST_F(ModuleArchiveFile, DatThatOthersMayWriteIsIgnored) {
    Write(m_dir / "tool", "program");
    // The modes give write permission to the group, to others and to both; one such bit is enough
    // to have the file passed over.
    for (mode_t mode : {0664, 0646, 0666}) {
        Write(m_dir / "tool.dat", "dat", mode);
        EXPECT_EQ(Origin(m_dir / "tool"), "program") << std::oct << mode;
    }
    // The content is the same as in the loop, so only the mode can have changed the answer.
    Write(m_dir / "tool.dat", "dat", 0600);
    EXPECT_EQ(Origin(m_dir / "tool"), "dat");
}

TEST_F(ModuleArchiveFile, DatThatIsNoArchiveAnswersNull) {
    Write(m_dir / "tool", "program");
    std::ofstream(m_dir / "tool.dat") << "not an archive";
    ::chmod((m_dir / "tool.dat").c_str(), 0644);
    // A .dat file with an acceptable mode is final: when it cannot be opened as an archive, there
    // is no falling back to the program file, although that one holds a valid archive.
    EXPECT_EQ(Origin(m_dir / "tool"), "<no archive>");
    EXPECT_EQ(Origin(m_dir / "missing"), "<no archive>");
}

TEST(NamedStrings, Lookups) {
    // The document mixes the cases looked up below: a name used twice, where the first wins, an
    // element without text, another element type, and a string whose text is split in two by a
    // child element.
    const std::string xml =
        "<resource><string name=\"a\">first</string><string name=\"empty\"/>"
        "<string name=\"a\">second</string><other name=\"o\">x</other>"
        "<string name=\"nested\">t<b/>u</string><string name=\"last\">L</string></resource>";
    auto archive = Archive(
        {{"resource.xml", xml, 8}, {"broken.xml", "<resource><string name=\"k\">v</string><string", 0}});
    // The capture has to exist before the table is made and searched, since the document sets off
    // runtime assertions on purpose; the checks further down look for two of them by their
    // expression.
    RuntimeTest::AssertCapture asserts;
    auto table = Common::MakeXmlResource(archive.get(), "resource.xml");
    ASSERT_TRUE(table);
    // A string that exists but is empty must stay distinct from an unknown name, hence the marker
    // for null.
    auto text = [&table](const char* name) {
        const Common::WChar* t = table->GetString(name);
        return t ? Common::UnicodeToUtf8(t) : "<null>";
    };
    EXPECT_EQ(text("a"), "first");
    EXPECT_EQ(text("empty"), "");
    // Names are compared with regard to case.
    EXPECT_EQ(text("A"), "<null>");
    EXPECT_EQ(text("o"), "<null>");
    EXPECT_EQ(text("last"), "L");
    EXPECT_TRUE(asserts.Saw("false"));
    EXPECT_TRUE(asserts.Saw("(*iter)->Text.size() == 1"));
    // Texts stay where they are: the document is loaded once.
    EXPECT_EQ(table->GetString("a"), table->GetString("a"));

    auto broken = Common::MakeXmlResource(archive.get(), "broken.xml");
    ASSERT_TRUE(broken);
    // The document breaks off inside its second string; what was complete before that point can
    // still be looked up.
    EXPECT_EQ(Common::UnicodeToUtf8(broken->GetString("k")), "v");
    EXPECT_FALSE(Common::MakeXmlResource(archive.get(), "missing.xml"));
    // This test program has no archive of its own.
    EXPECT_EQ(Common::GetResourceString("a"), nullptr);
}

} // namespace
