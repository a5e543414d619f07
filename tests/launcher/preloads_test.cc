// The check of the libraries the machine preloads into every program against the carried ones:
// the ELF reader on made and malformed files, the search as the carried loader searches, the
// walk of what a preload needs in turn, and the loader's report of where it looks.
#include "launcher/preloads.h"

#include <chrono>
#include <cstddef>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/elf_object.h"
#include "platform/scoped_fd.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Launcher::ElfKind;
using Launcher::ElfObject;

TEST(LauncherPreloads, TheVariablesNamesComeFirstSplitAsTheLoaderSplitsThem) {
    struct Case {
        const char* variable;
        const char* file;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    const Case cases[] = {
        {nullptr, "", {}},
        {"", "\n\n", {}},
        {"/a.so", "", {{"/a.so", "LD_PRELOAD"}}},
        {"/a.so /b.so:c.so", "", {{"/a.so", "LD_PRELOAD"}, {"/b.so", "LD_PRELOAD"}, {"c.so", "LD_PRELOAD"}}},
        // A tab or a new line is part of a name in the variable, a separator in the file.
        {"/a\t.so",
         "/d.so\t/e.so\n /f.so:/g.so \n",
         {{"/a\t.so", "LD_PRELOAD"},
          {"/d.so", "/etc/ld.so.preload"},
          {"/e.so", "/etc/ld.so.preload"},
          {"/f.so", "/etc/ld.so.preload"},
          {"/g.so", "/etc/ld.so.preload"}}},
        {" : ", "::", {}},
        // The file's comments run from a "#" to the end of their line, as the loader reads them;
        // the variable has none.
        {"/a#.so",
         "# /b.so\n/c.so # /d.so\n#/e.so:/f.so\n/g.so",
         {{"/a#.so", "LD_PRELOAD"}, {"/c.so", "/etc/ld.so.preload"}, {"/g.so", "/etc/ld.so.preload"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable != nullptr ? c.variable : "(unset)");
        std::vector<std::pair<std::string, std::string>> found;
        for (const Launcher::Preload& preload : Launcher::ListPreloads(c.variable, c.file))
            found.emplace_back(preload.Library, preload.Source);
        EXPECT_EQ(found, c.expected);
    }
}

// A shared object as small as the loader's reading of it needs: the ELF header, a loaded segment
// over the whole file (addresses are offsets), the dynamic segment, the string table and the
// version records, each where the layout puts it.
struct ElfSpec {
    std::vector<std::string> Needed;
    std::vector<std::pair<std::string, std::vector<std::string>>> Needs; // library: versions
    std::vector<std::string> WeakNeeds;                                  // of libc.so.6
    std::vector<std::string> Defines;
    std::string RunPath;
    std::string RPath;
    bool NoDefaultFolders = false;
    unsigned char Class = ELFCLASS64;
    uint16_t Machine = EM_X86_64;
    size_t VersionPadding = 0;     // bytes before the version records (1: misaligned)
    uint64_t VersionNeedCount = 0; // DT_VERNEEDNUM written (0: the records' count)
};

struct ElfFile {
    std::string Bytes;
    size_t VersionNeeds = 0; // offset of the first need record
};

template <typename T>
void Put(std::string& bytes, size_t at, const T& value) {
    if (bytes.size() < at + sizeof value) bytes.resize(at + sizeof value, '\0');
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

ElfFile MakeElf(const ElfSpec& spec) {
    std::string strings(1, '\0');
    const auto text = [&strings](const std::string& value) {
        const size_t at = strings.size();
        strings += value;
        strings += '\0';
        return static_cast<uint32_t>(at);
    };
    std::vector<std::pair<int64_t, uint64_t>> dynamic;
    for (const std::string& name : spec.Needed) dynamic.emplace_back(DT_NEEDED, text(name));
    if (!spec.RunPath.empty()) dynamic.emplace_back(DT_RUNPATH, text(spec.RunPath));
    if (!spec.RPath.empty()) dynamic.emplace_back(DT_RPATH, text(spec.RPath));
    if (spec.NoDefaultFolders) dynamic.emplace_back(DT_FLAGS_1, DF_1_NODEFLIB);
    // The version records, with their names' places in the string table.
    std::vector<std::pair<std::string, std::vector<std::pair<uint32_t, bool>>>> needs;
    for (const auto& [library, versions] : spec.Needs) {
        needs.push_back({library, {}});
        for (const std::string& version : versions) needs.back().second.emplace_back(text(version), false);
    }
    if (!spec.WeakNeeds.empty()) {
        needs.push_back({"libc.so.6", {}});
        for (const std::string& version : spec.WeakNeeds)
            needs.back().second.emplace_back(text(version), true);
    }
    std::vector<uint32_t> libraries;
    for (const auto& need : needs) libraries.push_back(text(need.first));
    std::vector<uint32_t> defines;
    for (const std::string& version : spec.Defines) defines.push_back(text(version));

    const size_t entries = dynamic.size() + 7;
    const size_t dynamicAt = sizeof(Elf64_Ehdr) + 2 * sizeof(Elf64_Phdr);
    const size_t stringsAt = dynamicAt + entries * sizeof(Elf64_Dyn);
    const size_t needsAt = stringsAt + strings.size() + spec.VersionPadding;
    size_t definesAt = needsAt;
    for (const auto& need : needs)
        definesAt += sizeof(Elf64_Verneed) + need.second.size() * sizeof(Elf64_Vernaux);
    const size_t size = definesAt + defines.size() * (sizeof(Elf64_Verdef) + sizeof(Elf64_Verdaux));

    dynamic.emplace_back(DT_STRTAB, stringsAt);
    dynamic.emplace_back(DT_STRSZ, strings.size());
    if (!needs.empty()) {
        dynamic.emplace_back(DT_VERNEED, needsAt);
        dynamic.emplace_back(DT_VERNEEDNUM,
                             spec.VersionNeedCount != 0 ? spec.VersionNeedCount : needs.size());
    }
    if (!defines.empty()) {
        dynamic.emplace_back(DT_VERDEF, definesAt);
        dynamic.emplace_back(DT_VERDEFNUM, defines.size());
    }
    dynamic.emplace_back(DT_NULL, 0);

    ElfFile file;
    std::string& bytes = file.Bytes;
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = spec.Class;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = spec.Machine;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = 2;
    Put(bytes, 0, header);
    Elf64_Phdr load{};
    load.p_type = PT_LOAD;
    load.p_filesz = load.p_memsz = size;
    Put(bytes, sizeof(Elf64_Ehdr), load);
    Elf64_Phdr segment{};
    segment.p_type = PT_DYNAMIC;
    segment.p_offset = segment.p_vaddr = dynamicAt;
    segment.p_filesz = segment.p_memsz = dynamic.size() * sizeof(Elf64_Dyn);
    Put(bytes, sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr), segment);
    size_t at = dynamicAt;
    for (const auto& [tag, value] : dynamic) {
        Elf64_Dyn entry{};
        entry.d_tag = tag;
        entry.d_un.d_val = value;
        Put(bytes, at, entry);
        at += sizeof entry;
    }
    bytes.resize(stringsAt, '\0');
    bytes += strings;
    bytes.resize(needsAt, '\0');
    file.VersionNeeds = needsAt;
    at = needsAt;
    for (size_t i = 0; i < needs.size(); ++i) {
        const auto& versions = needs[i].second;
        Elf64_Verneed need{};
        need.vn_version = 1;
        need.vn_cnt = static_cast<uint16_t>(versions.size());
        need.vn_file = libraries[i];
        need.vn_aux = sizeof need;
        need.vn_next = i + 1 == needs.size() ? 0 : sizeof need + versions.size() * sizeof(Elf64_Vernaux);
        Put(bytes, at, need);
        at += sizeof need;
        for (size_t j = 0; j < versions.size(); ++j) {
            Elf64_Vernaux aux{};
            aux.vna_flags = versions[j].second ? VER_FLG_WEAK : 0;
            aux.vna_name = versions[j].first;
            aux.vna_next = j + 1 == versions.size() ? 0 : sizeof aux;
            Put(bytes, at, aux);
            at += sizeof aux;
        }
    }
    for (size_t i = 0; i < defines.size(); ++i) {
        Elf64_Verdef definition{};
        definition.vd_version = 1;
        definition.vd_ndx = static_cast<uint16_t>(i + 1);
        definition.vd_cnt = 1;
        definition.vd_aux = sizeof definition;
        definition.vd_next = i + 1 == defines.size() ? 0 : sizeof definition + sizeof(Elf64_Verdaux);
        Put(bytes, at, definition);
        Elf64_Verdaux aux{};
        aux.vda_name = defines[i];
        Put(bytes, at + sizeof definition, aux);
        at += sizeof definition + sizeof aux;
    }
    bytes.resize(size, '\0');
    return file;
}

class Folder {
public:
    Folder() : m_path(TestSupport::MakeTempFolder("kestrin-preloads-")) {
        m_fd = ::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~Folder() {
        if (m_fd >= 0) ::close(m_fd);
        fs::remove_all(m_path);
    }
    const std::string& Path() const { return m_path; }
    int Fd() const { return m_fd; }
    // Writes `bytes` at `name` below the folder (its folders made); answers its path.
    std::string Write(const std::string& name, const std::string& bytes) const {
        const std::string path = m_path + "/" + name;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return path;
    }
    std::string Write(const std::string& name, const ElfSpec& spec) const {
        return Write(name, MakeElf(spec).Bytes);
    }

private:
    std::string m_path;
    int m_fd = -1;
};

ElfObject ReadBytes(const Folder& folder, const std::string& bytes) {
    Platform::ScopedFd file(::open(folder.Write("object.so", bytes).c_str(), O_RDONLY | O_CLOEXEC));
    return Launcher::ReadElfObject(file.Get());
}

TEST(LauncherPreloads, TheElfReaderReadsWhatTheLoaderReads) {
    Folder folder;
    ElfSpec spec;
    spec.Needed = {"libdep.so.1", "libc.so.6"};
    spec.Needs = {{"libc.so.6", {"GLIBC_2.2.5", "GLIBC_2.38"}}, {"libdep.so.1", {"DEP_1"}}};
    spec.WeakNeeds = {"GLIBC_2.99"};
    spec.Defines = {"HOOK_1", "HOOK_2"};
    spec.RunPath = "$ORIGIN/lib";
    spec.RPath = "/opt/old";
    spec.NoDefaultFolders = true;
    // The records where the linker puts them, and each at an odd offset (read by copy, never
    // through a pointer into the file's bytes: a misaligned read is undefined).
    for (const size_t padding : {size_t{0}, size_t{1}, size_t{3}}) {
        SCOPED_TRACE(padding);
        spec.VersionPadding = padding;
        const ElfObject object = ReadBytes(folder, MakeElf(spec).Bytes);
        ASSERT_EQ(object.Kind, ElfKind::Object);
        EXPECT_EQ(object.Needed, spec.Needed);
        // The weak need is left out: the loader loads the object without it.
        const std::vector<std::pair<std::string, std::string>> needs{
            {"libc.so.6", "GLIBC_2.2.5"}, {"libc.so.6", "GLIBC_2.38"}, {"libdep.so.1", "DEP_1"}};
        EXPECT_EQ(object.VersionNeeds, needs);
        EXPECT_TRUE(object.DefinesVersions);
        EXPECT_EQ(object.VersionDefines, (std::set<std::string>{"HOOK_1", "HOOK_2"}));
        EXPECT_EQ(object.RunPath, "$ORIGIN/lib");
        EXPECT_EQ(object.RPath, ""); // unused beside a run path
        EXPECT_TRUE(object.NoDefaultFolders);
    }
    spec.RunPath.clear();
    EXPECT_EQ(ReadBytes(folder, MakeElf(spec).Bytes).RPath, "/opt/old");
}

TEST(LauncherPreloads, AMalformedFileIsAnsweredAsSuchAndNeverReadPastItsEnd) {
    Folder folder;
    ElfSpec spec;
    spec.Needed = {"libc.so.6"};
    spec.Needs = {{"libc.so.6", {"GLIBC_2.38"}}};
    spec.Defines = {"HOOK_1"};
    spec.VersionPadding = 1;
    const ElfFile whole = MakeElf(spec);
    ASSERT_EQ(ReadBytes(folder, whole.Bytes).Kind, ElfKind::Object);
    // Cut at every length: the last record is cut too, so none is read whole.
    for (size_t length = 0; length < whole.Bytes.size(); ++length)
        ASSERT_EQ(ReadBytes(folder, whole.Bytes.substr(0, length)).Kind, ElfKind::Malformed) << length;

    struct Case {
        const char* what;
        size_t at;
        std::string bytes;
        ElfKind kind;
    };
    const auto word = [](uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); };
    const Case cases[] = {
        {"a 32-bit file, which the loader passes over", EI_CLASS, std::string(1, ELFCLASS32),
         ElfKind::OtherKind},
        {"another machine's", offsetof(Elf64_Ehdr, e_machine), std::string("\x03\x00", 2),
         ElfKind::OtherKind},
        {"no ELF magic", 0,
         "\x7f"
         "ELG",
         ElfKind::Malformed},
        {"big-endian", EI_DATA, std::string(1, ELFDATA2MSB), ElfKind::Malformed},
        {"program headers past the end", offsetof(Elf64_Ehdr, e_phoff), std::string("\xff\xff\xff\x7f", 4),
         ElfKind::Malformed},
        // The need's library name at an index past the string table, its version's too.
        {"a name past the string table", whole.VersionNeeds + offsetof(Elf64_Verneed, vn_file),
         word(0xfffffff0), ElfKind::Malformed},
        {"a version record past the end", whole.VersionNeeds + offsetof(Elf64_Verneed, vn_aux),
         word(0x7ffffff0), ElfKind::Malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = whole.Bytes;
        bytes.replace(c.at, c.bytes.size(), c.bytes);
        EXPECT_EQ(ReadBytes(folder, bytes).Kind, c.kind);
    }
    // Only a regular file is read: a folder, a device.
    for (const char* path : {"/", "/dev/null", "/dev/zero"}) {
        Platform::ScopedFd file(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(file.Valid()) << path;
        EXPECT_EQ(Launcher::ReadElfObject(file.Get()).Kind, ElfKind::Malformed) << path;
    }
}

TEST(LauncherPreloads, AChainOfVersionRecordsIsWalkedABoundedNumberOfSteps) {
    Folder folder;
    // Needs of one version each (two records a library), the last one of GLIBC_2.38: at the bound
    // of records read, and one library past it.
    const auto chain = [](unsigned libraries) {
        ElfSpec spec;
        for (unsigned i = 1; i < libraries; ++i) spec.Needs.push_back({"libc.so.6", {"GLIBC_2.2.5"}});
        spec.Needs.push_back({"libc.so.6", {"GLIBC_2.38"}});
        return spec;
    };
    const ElfObject atBound = ReadBytes(folder, MakeElf(chain(Launcher::kMostVersionRecords / 2)).Bytes);
    ASSERT_EQ(atBound.Kind, ElfKind::Object);
    EXPECT_EQ(atBound.VersionNeeds.back().second, "GLIBC_2.38");
    EXPECT_EQ(ReadBytes(folder, MakeElf(chain(Launcher::kMostVersionRecords / 2 + 1)).Bytes).Kind,
              ElfKind::Malformed);
    // A chain whose count says there are 2^32 needs, and that ends after twice the bound of
    // records: given up at the bound, without reading on.
    ElfSpec looping = chain(1);
    looping.VersionNeedCount = uint64_t{1} << 32;
    ElfFile file = MakeElf(looping);
    for (size_t at = file.VersionNeeds;; at += sizeof(Elf64_Verneed)) {
        Elf64_Verneed need{};
        need.vn_version = 1;
        need.vn_cnt = 0;
        need.vn_file = 1 + static_cast<uint32_t>(std::strlen("GLIBC_2.38")) + 1; // "libc.so.6"
        need.vn_aux = sizeof need;
        const bool last =
            at + 2 * sizeof need > file.VersionNeeds + 2 * Launcher::kMostVersionRecords * sizeof need;
        need.vn_next = last ? 0 : sizeof need;
        Put(file.Bytes, at, need);
        if (last) break;
    }
    EXPECT_EQ(ReadBytes(folder, file.Bytes).Kind, ElfKind::Malformed);
}

// The carried C library of the tests' payload: defines the versions up to GLIBC_2.36.
ElfSpec CarriedC() {
    ElfSpec spec;
    spec.Defines = {"libc.so.6", "GLIBC_2.2.5", "GLIBC_2.34", "GLIBC_2.36", "GLIBC_PRIVATE"};
    return spec;
}

// One that needs GLIBC_2.38 of the C library, as one built for a newer one does.
ElfSpec NeedsNewer() {
    ElfSpec spec;
    spec.Needed = {"libc.so.6"};
    spec.Needs = {{"libc.so.6", {"GLIBC_2.2.5", "GLIBC_2.38"}}};
    return spec;
}

// One the carried C library serves, needing the libraries `needed` in turn.
ElfSpec Fitting(std::vector<std::string> needed = {}) {
    ElfSpec spec;
    spec.Needed = std::move(needed);
    spec.Needed.push_back("libc.so.6");
    spec.Needs = {{"libc.so.6", {"GLIBC_2.2.5", "GLIBC_2.34"}}};
    return spec;
}

// An unpacked folder with the carried C library, and a machine around it: two standard folders
// of the loader ("lib", "usr/lib") and one it never looks in ("lib64").
class LauncherPreloadSearch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(m_carried.Fd(), 0);
        m_carried.Write("libc.so.6", CarriedC());
        m_search.Folder = m_carried.Fd();
        m_search.FolderPath = m_carried.Path();
        m_search.SystemFolders = {Root("lib/"), Root("usr/lib/")};
        m_search.Lib = "lib/x86_64-test";
        m_search.Platform = "test64";
    }
    std::string Root(const std::string& name) const { return m_root.Path() + "/" + name; }
    std::optional<Launcher::UnloadablePreload> Find(const std::string& library,
                                                    const std::string& source = "LD_PRELOAD") const {
        return Launcher::FindUnloadablePreload({{library, source}}, m_search);
    }

    Folder m_carried;
    Folder m_root;
    Launcher::LoaderSearch m_search;
};

TEST_F(LauncherPreloadSearch, ABareNameIsLookedForWhereTheCarriedLoaderLooksAndNowhereElse) {
    // Where the loader never looks: it skips the preload with a warning, and the tool runs.
    m_root.Write("lib64/libhook.so", NeedsNewer());
    EXPECT_FALSE(Find("libhook.so"));
    // In its second standard folder: found there.
    const std::string path = m_root.Write("usr/lib/libhook.so", NeedsNewer());
    std::optional<Launcher::UnloadablePreload> found = Find("libhook.so", "/etc/ld.so.preload");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Entry.Library, "libhook.so");
    EXPECT_EQ(found->Entry.Source, "/etc/ld.so.preload");
    EXPECT_EQ(found->Path, path);
    EXPECT_EQ(found->Loads, "");
    EXPECT_EQ(found->Version, "GLIBC_2.38");
    EXPECT_EQ(found->Needed, "libc.so.6");
    // A 32-bit one in the first folder is passed over, as the loader passes it over.
    ElfSpec other = Fitting();
    other.Class = ELFCLASS32;
    m_root.Write("lib/libhook.so", other);
    EXPECT_EQ(Find("libhook.so")->Path, path);
    // One the loader cannot load there stops its search (it skips the preload): nothing is named.
    m_root.Write("lib/libhook.so", "not a library\n");
    EXPECT_FALSE(Find("libhook.so"));
    // A fitting one there is the one loaded.
    m_root.Write("lib/libhook.so", Fitting());
    EXPECT_FALSE(Find("libhook.so"));
    fs::remove(Root("lib/libhook.so"));
    // Without the loader's standard folders (it did not tell them), a bare name is not looked for.
    m_search.SystemFolders.clear();
    EXPECT_FALSE(Find("libhook.so"));
    // A name the unpacked folder holds is the payload's own, which the build checked.
    m_search.SystemFolders = {Root("lib/"), Root("usr/lib/")};
    m_carried.Write("libhook.so", NeedsNewer());
    EXPECT_FALSE(Find("libhook.so"));
}

TEST_F(LauncherPreloadSearch, APathsTokensAreExpandedAsTheLoaderExpandsThem) {
    const std::string path = m_root.Write("usr/lib/x86_64-test/test64/libhook.so", NeedsNewer());
    for (const char* named : {"/usr/$LIB/$PLATFORM/libhook.so", "/usr/${LIB}/${PLATFORM}/libhook.so",
                              "/usr/$LIB/${PLATFORM}/libhook.so"}) {
        SCOPED_TRACE(named);
        const std::optional<Launcher::UnloadablePreload> found = Find(m_root.Path() + named);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->Path, path);
        EXPECT_EQ(found->Entry.Library, m_root.Path() + named);
    }
    // $ORIGIN of a preload is the tool's: the unpacked folder.
    m_carried.Write("sub/libhook.so", NeedsNewer());
    EXPECT_EQ(Find("$ORIGIN/sub/libhook.so")->Path, m_carried.Path() + "/sub/libhook.so");
    // A longer name is no token, and stays as it is; a token of no known value drops the name.
    EXPECT_FALSE(Find(m_root.Path() + "/usr/$LIBS/$PLATFORM/libhook.so"));
    m_root.Write("usr/$LIBX/libhook.so", NeedsNewer());
    EXPECT_TRUE(Find(m_root.Path() + "/usr/$LIBX/libhook.so"));
    m_search.Platform.clear();
    EXPECT_FALSE(Find(m_root.Path() + "/usr/$LIB/$PLATFORM/libhook.so"));
    // A bare name has none expanded, as the loader leaves it.
    m_root.Write("lib/libhooktest64.so", NeedsNewer());
    m_search.Platform = "test64";
    EXPECT_FALSE(Find("libhook$PLATFORM.so"));
    m_root.Write("lib/libhook$PLATFORM.so", NeedsNewer());
    EXPECT_TRUE(Find("libhook$PLATFORM.so"));
}

TEST_F(LauncherPreloadSearch, APreloadsOwnNeedsAreFollowedAndTheOneNeedingANewerCLibraryNamed) {
    const std::string hook = m_root.Write("opt/libhook.so", Fitting({"libmiddle.so"}));
    m_root.Write("usr/lib/libmiddle.so", Fitting({"libnewer.so"}));
    const std::string newer = m_root.Write("lib/libnewer.so", NeedsNewer());
    std::optional<Launcher::UnloadablePreload> found = Find(hook);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Path, hook);
    EXPECT_EQ(found->Loads, newer);
    EXPECT_EQ(found->Version, "GLIBC_2.38");
    EXPECT_EQ(found->Needed, "libc.so.6");
    // Where only a weak need asks for it, the loader loads it: nothing is named.
    ElfSpec weak = Fitting();
    weak.WeakNeeds = {"GLIBC_2.38"};
    m_root.Write("lib/libnewer.so", weak);
    EXPECT_FALSE(Find(hook));
    // A carried library without version definitions serves whatever version is asked of it.
    m_root.Write("lib/libnewer.so", NeedsNewer());
    ElfSpec unversioned = CarriedC();
    unversioned.Defines.clear();
    m_carried.Write("libc.so.6", unversioned);
    EXPECT_FALSE(Find(hook));
    m_carried.Write("libc.so.6", CarriedC());
    // A need the unpacked folder holds is the carried library, not the machine's.
    m_carried.Write("libnewer.so", Fitting());
    EXPECT_FALSE(Find(hook));
    fs::remove(m_carried.Path() + "/libnewer.so");
    // Found through the hook's run path ($ORIGIN), before the standard folders.
    ElfSpec withRunPath = Fitting({"libmiddle.so"});
    withRunPath.RunPath = "/nonexistent:$ORIGIN/private";
    m_root.Write("opt/libhook.so", withRunPath);
    m_root.Write("opt/private/libmiddle.so", Fitting({"libprivate.so"}));
    const std::string privateNewer = m_root.Write("opt/private/libprivate.so", NeedsNewer());
    EXPECT_FALSE(Find(hook)); // libprivate.so is in no folder libmiddle.so's search takes
    ElfSpec withRPath = Fitting({"libmiddle.so"});
    withRPath.RPath = "$ORIGIN/private";
    m_root.Write("opt/libhook.so", withRPath);
    // The hook's search path serves what it loads in turn too (a run path would not).
    found = Find(hook);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Loads, privateNewer);
    // Nothing from the standard folders for a library that refuses them.
    ElfSpec noDefault = Fitting({"libnewer.so"});
    noDefault.NoDefaultFolders = true;
    m_root.Write("opt/libhook.so", noDefault);
    EXPECT_FALSE(Find(hook));
    // Two that need each other are each read once.
    m_root.Write("opt/libhook.so", Fitting({"libloop.so"}));
    m_root.Write("lib/libloop.so", Fitting({"libhook2.so"}));
    m_root.Write("lib/libhook2.so", Fitting({"libloop.so", "libnewer.so"}));
    found = Find(hook);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Loads, newer);
}

TEST_F(LauncherPreloadSearch, ThePreloadsNeedsAreFollowedABoundedNumberOfStepsAndLibraries) {
    // A chain of libraries, each needing the next, the last one GLIBC_2.38: followed up to the
    // deepest step, not one past it.
    const auto chain = [this](unsigned steps) {
        for (unsigned i = 0; i < steps; ++i)
            m_root.Write("lib/libstep" + std::to_string(i) + ".so",
                         Fitting({"libstep" + std::to_string(i + 1) + ".so"}));
        m_root.Write("lib/libstep" + std::to_string(steps) + ".so", NeedsNewer());
        return Find("libstep0.so");
    };
    EXPECT_TRUE(chain(Launcher::kDeepestPreloadNeed - 1));
    fs::remove_all(Root("lib"));
    EXPECT_FALSE(chain(Launcher::kDeepestPreloadNeed));
    fs::remove_all(Root("lib"));
    // A preload needing many, the last one GLIBC_2.38: the most libraries read, not one more.
    const auto wide = [this](unsigned count) {
        std::vector<std::string> needed;
        for (unsigned i = 1; i <= count; ++i) {
            needed.push_back("libwide" + std::to_string(i) + ".so");
            m_root.Write("lib/" + needed.back(), i == count ? NeedsNewer() : Fitting());
        }
        m_root.Write("lib/libwide.so", Fitting(needed));
        return Find("libwide.so");
    };
    EXPECT_TRUE(wide(Launcher::kMostPreloadObjects - 1));
    fs::remove_all(Root("lib"));
    EXPECT_FALSE(wide(Launcher::kMostPreloadObjects));
}

TEST_F(LauncherPreloadSearch, AFifoNamedAsAPreloadOrFoundForItIsNotWaitedFor) {
    const std::string fifo = Root("usr/lib/libfifo.so");
    fs::create_directories(Root("usr/lib"));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string newer = m_root.Write("opt/libnewer.so", NeedsNewer());
    // Nobody writes to it: a wait for a writer would never end. The check runs in a thread of its
    // own; a check still waiting is let go by a writer before the case fails.
    for (const std::string& preloads : {fifo, std::string("libfifo.so")}) {
        SCOPED_TRACE(preloads);
        auto check = std::async(std::launch::async, [&] {
            return Launcher::FindUnloadablePreload({{preloads, "LD_PRELOAD"}, {newer, "LD_PRELOAD"}},
                                                   m_search);
        });
        if (check.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            Platform::ScopedFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            check.wait();
            FAIL() << "the check waited for a writer of the FIFO";
        }
        // Passed over, and the next preload checked.
        const std::optional<Launcher::UnloadablePreload> found = check.get();
        ASSERT_TRUE(found);
        EXPECT_EQ(found->Path, newer);
    }
}

TEST(LauncherPreloads, TheLoadersReportGivesItsFoldersLibAndPlatform) {
    const std::string report = "dl_dst_lib=\"lib/x86_64-linux-gnu\"\n"
                               "dl_platform=\"haswell\"\n"
                               "env_filtered[0x0]=\"SECRET\"\n"
                               "path.system_dirs[0x0]=\"/lib/x86_64-linux-gnu/\"\n"
                               "path.system_dirs[0x1]=\"/usr/lib/x86_64-linux-gnu/\"\n"
                               "path.system_dirs[0x2]=\"/lib/\"\n"
                               "path.system_dirs[0x3]=\"/usr/lib/\"\n";
    Launcher::LoaderSearch search;
    Launcher::ReadLoaderReport(report, search);
    EXPECT_EQ(search.SystemFolders,
              (std::vector<std::string>{"/lib/x86_64-linux-gnu/", "/usr/lib/x86_64-linux-gnu/", "/lib/",
                                        "/usr/lib/"}));
    EXPECT_EQ(search.Lib, "lib/x86_64-linux-gnu");
    EXPECT_EQ(search.Platform, "haswell");
    // Escapes are read back; a value that cannot be (a byte above 0x7f, no quotes, a relative
    // folder) is not known, and a folder that cannot be read takes the others with it (their order
    // would be wrong).
    struct Case {
        const char* report;
        std::vector<std::string> folders;
        const char* lib;
    };
    const Case cases[] = {
        {"dl_dst_lib=\"a\\\"b\\\\c\\011d\"\npath.system_dirs[0x0]=\"/x/\"\n", {"/x/"}, "a\"b\\c\td"},
        {"dl_dst_lib=\"a\\773\"\npath.system_dirs[0x0]=\"/x/\"\npath.system_dirs[0x1]=\"/y\\773/\"\n",
         {},
         ""},
        {"dl_dst_lib=0x0\npath.system_dirs[0x0]=\"x/\"\n", {}, ""},
        {"dl_dst_lib=\"lib\"trailing\npath.system_dirs[0x0]=\"/x/\"\n", {"/x/"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        Launcher::LoaderSearch read;
        Launcher::ReadLoaderReport(c.report, read);
        EXPECT_EQ(read.SystemFolders, c.folders);
        EXPECT_EQ(read.Lib, c.lib);
    }
}

TEST(LauncherPreloads, TheCarriedLoaderIsAskedWhereItLooks) {
    // The machine's own loader, copied into the unpacked folder as the payload carries it.
    const char* const loader = "/lib64/ld-linux-x86-64.so.2";
    if (!fs::exists(loader)) GTEST_SKIP() << "no loader where this system keeps it";
    Folder folder;
    fs::copy_file(loader, folder.Path() + "/ld-linux-x86-64.so.2");
    fs::permissions(folder.Path() + "/ld-linux-x86-64.so.2", fs::perms::owner_all);
    Launcher::LoaderSearch search;
    search.Folder = folder.Fd();
    Launcher::AskLoader("ld-linux-x86-64.so.2", search);
    // The machine's C library lies in one of its standard folders; $PLATFORM is the kernel's name
    // of the machine, or the loader's own name of the processor's kind.
    ASSERT_FALSE(search.SystemFolders.empty());
    bool holdsC = false;
    for (const std::string& system : search.SystemFolders)
        holdsC = holdsC || fs::exists(system + "libc.so.6");
    EXPECT_TRUE(holdsC);
    EXPECT_TRUE(fs::exists("/usr/" + search.Lib + "/libc.so.6") ||
                fs::exists("/" + search.Lib + "/libc.so.6"))
        << search.Lib;
    const char* platform = reinterpret_cast<const char*>(::getauxval(AT_PLATFORM));
    ASSERT_NE(platform, nullptr);
    EXPECT_TRUE(search.Platform == platform || search.Platform == "haswell" || search.Platform == "xeon_phi")
        << search.Platform;
    // A loader that does not answer leaves the search as it was.
    Launcher::LoaderSearch none;
    none.Folder = folder.Fd();
    none.Lib = "kept";
    Launcher::AskLoader("no-such-loader", none);
    EXPECT_EQ(none.Lib, "kept");
    EXPECT_TRUE(none.SystemFolders.empty());
}

} // namespace
