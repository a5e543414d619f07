// The shell-namespace directory over a private folder tree: item-id lists, paths, opening by
// name, identifier and iterator, special folders from the environment and user-dirs.dirs, the
// computer's mount points, and the items' types, hidden flags and sub-entry hints.
#include "file/shell_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "file/file_errors.h"
#include "file/ioctl_codes.h"
#include "file/item_id_list.h"
#include "file/local_dir.h"
#include "file/path_codec.h"
#include "platform/volume.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Common::WString;
using ItemIdList::Bytes;

WString W(const std::string& s) { return NativeToWidePath(s); }
// A null pointer gives an empty string, the same as an empty path, so a comparison with "" accepts
// both.
std::string N(const Common::WChar* w) {
    std::string native;
    if (w != nullptr) WideToNativePath(w, native);
    return native;
}

// Builds a list by appending the items in order to an empty one. A refused item is reported as a
// test failure but does not stop the building, so the list then lacks that item.
Bytes ListOf(std::initializer_list<std::pair<ItemIdList::Kind, const char16_t*>> items) {
    Bytes list = ItemIdList::Empty();
    for (const auto& [kind, name] : items) EXPECT_TRUE(ItemIdList::Append(list, kind, name));
    return list;
}

TEST(ItemIdList, FormatAndOperations) {
    const Bytes empty = ItemIdList::Empty();
    // An empty list is the two-byte terminator alone, not zero bytes.
    EXPECT_EQ(empty, (Bytes{0, 0}));
    const Bytes computer = ListOf({{ItemIdList::Computer, u""}});
    // The first two bytes are the item's length, low byte first. The length counts itself and the
    // kind byte, so an item with an empty name has 3. The last two zeros are the terminator.
    EXPECT_EQ(computer, (Bytes{3, 0, 1, 0, 0}));
    // The items take 3, 3 + 2 * 1 = 5 and 3 + 2 * 2 = 7 bytes. With the terminator the list has
    // 17.
    const Bytes folder =
        ListOf({{ItemIdList::Computer, u""}, {ItemIdList::Volume, u"/"}, {ItemIdList::Entry, u"ab"}});
    EXPECT_EQ(ItemIdList::Count(folder), 3u);
    // The measured size includes the terminator, so for a list without trailing bytes it equals
    // the size of the buffer.
    EXPECT_EQ(ItemIdList::Measure(folder.data(), folder.size()), folder.size());

    struct Row {
        const char* what;
        Bytes result;
        Bytes expected;
    };
    const Bytes entry = ListOf({{ItemIdList::Entry, u"ab"}});
    const Bytes volume = ListOf({{ItemIdList::Computer, u""}, {ItemIdList::Volume, u"/"}});
    // Each operation yields a complete list with one terminator. Joining volume (10 bytes) and
    // entry (9 bytes) gives 17 bytes, not 19, because the first terminator is dropped. The parent
    // and the last item of an empty list are empty lists again, so callers can climb without
    // checking for the top.
    const Row rows[] = {
        {"concat", ItemIdList::Concat(volume, entry), folder},
        {"concat with empty", ItemIdList::Concat(folder, empty), folder},
        {"empty with concat", ItemIdList::Concat(empty, folder), folder},
        {"parent", ItemIdList::Parent(folder), volume},
        {"parent of one item", ItemIdList::Parent(computer), empty},
        {"parent of empty", ItemIdList::Parent(empty), empty},
        {"last", ItemIdList::Last(folder), entry},
        {"last of empty", ItemIdList::Last(empty), empty},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.result, row.expected);
    }
    EXPECT_TRUE(ItemIdList::IsEqual(folder, ItemIdList::Concat(volume, entry)));
    EXPECT_FALSE(ItemIdList::IsEqual(folder, volume));
    // The prefix test is not strict: the empty list is a prefix of folder, and folder is a prefix
    // of itself. The order of the arguments matters, with the shorter list first.
    EXPECT_TRUE(ItemIdList::IsPrefix(volume, folder));
    EXPECT_TRUE(ItemIdList::IsPrefix(empty, folder));
    EXPECT_TRUE(ItemIdList::IsPrefix(folder, folder));
    EXPECT_FALSE(ItemIdList::IsPrefix(folder, volume));
    // Bytes that match but end inside an item are no prefix: "a" is not a leading item of "ab".
    const Bytes shorter =
        ListOf({{ItemIdList::Computer, u""}, {ItemIdList::Volume, u"/"}, {ItemIdList::Entry, u"a"}});
    EXPECT_FALSE(ItemIdList::IsPrefix(shorter, folder));

    std::vector<ItemIdList::Item> items;
    ASSERT_TRUE(ItemIdList::Decode(folder, items));
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[2].kind, ItemIdList::Entry);
    EXPECT_EQ(items[2].name, u"ab");
}

TEST(ItemIdList, NameLengthBound) {
    // 3 + 2 * 32766 = 65535 bytes is the largest item.
    Bytes list = ItemIdList::Empty();
    EXPECT_TRUE(ItemIdList::Append(list, ItemIdList::Entry, WString(32766, u'x')));
    // The two extra bytes are the terminator, which is not part of the item's own length.
    EXPECT_EQ(list.size(), 65535u + 2);
    // The copy is taken after the big item went in, so the last check shows that both refused
    // calls left the list byte for byte as it was.
    const Bytes before = list;
    // One more character would need 3 + 2 * 32767 = 65537 bytes, which the two-byte length cannot
    // hold.
    EXPECT_FALSE(ItemIdList::Append(list, ItemIdList::Entry, WString(32767, u'x')));
    EXPECT_FALSE(ItemIdList::Append(list, static_cast<ItemIdList::Kind>(9), u"x"));
    EXPECT_EQ(list, before);
}

TEST(ItemIdList, MalformedBytesAreNoList) {
    struct Row {
        const char* what;
        Bytes bytes;
    };
    // Each row breaks one rule. A length of 2 cannot cover the length field and the kind. A length
    // of 4 leaves one byte for a name made of two-byte characters. A length of 9 reaches beyond
    // the 7 bytes given. The last row has a whole item, but only one of the terminator's two
    // zeros.
    const Row rows[] = {
        {"nothing", {}},
        {"one byte", {0}},
        {"no terminator", {3, 0, 1}},
        {"count below 3", {2, 0, 0, 0}},
        {"odd name length", {4, 0, 3, 'a', 0, 0}},
        {"unknown kind", {3, 0, 7, 0, 0}},
        {"item past the end", {9, 0, 3, 'a', 0, 0, 0}},
        {"terminator cut short", {3, 0, 1, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Zero can stand for "no list" because the smallest valid list, the empty one, already
        // measures 2.
        EXPECT_EQ(ItemIdList::Measure(row.bytes.data(), row.bytes.size()), 0u);
        std::vector<ItemIdList::Item> items;
        EXPECT_FALSE(ItemIdList::Decode(row.bytes, items));
    }
    EXPECT_EQ(ItemIdList::Measure(nullptr, 100), 0u);
    // Trailing bytes after the terminator are not part of the list.
    const Bytes padded{3, 0, 1, 0, 0, 0xEE, 0xEE};
    // The result is 3 for the item plus 2 for the terminator. The two 0xEE bytes after it are not
    // counted and do not make the list malformed.
    EXPECT_EQ(ItemIdList::Measure(padded.data(), padded.size()), 5u);
}

// Sets an environment variable for a scope.
class ScopedEnv {
public:
    // Passing no value removes the variable for the scope, which is different from setting it to
    // an empty string. The old value is copied into a string before the change, because the
    // pointer from getenv may not survive a setenv.
    ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Puts back the earlier state, including "not set". Two guards on the same variable must end
    // in reverse order, as nested scopes do, or the outer value would be restored too early.
    ~ScopedEnv() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard. The callers here pass string
    // literals.
    const char* m_name;
    std::optional<std::string> m_old;
};

class ShellDirTest : public ::testing::Test {
protected:
    // Every test gets its own folder tree and a new top directory, so one test's stored error or
    // files cannot affect the next.
    void SetUp() override {
        m_path = file_test::MakeTempFolder("kestrin-shell");
        ASSERT_FALSE(m_path.empty());
        m_top = CreateShellDir();
        ASSERT_TRUE(m_top);
    }
    void TearDown() override { file_test::RemoveTempFolder(m_path); }
    // The relative part is appended unchanged. P("a/") therefore keeps its slash and can be
    // compared directly with GetPath, which ends folder paths with one.
    std::string P(const std::string& rel) const { return m_path + "/" + rel; }
    // Takes ownership of the raw pointer that OpenDir returns; a failed open becomes an empty
    // pointer. The converted name is a temporary that lives only until the call is over.
    std::unique_ptr<i_dir> Open(i_dir& dir, const std::string& name) {
        return std::unique_ptr<i_dir>(dir.OpenDir(W(name).c_str()));
    }

    std::string m_path;
    std::unique_ptr<i_dir> m_top;
};

TEST_F(ShellDirTest, PathsAndParents) {
    // The top and the computer both have an empty path, so a path alone cannot tell them apart.
    // The table below uses the relation to the top for that.
    EXPECT_STREQ(N(m_top->GetPath()).c_str(), "");
    std::unique_ptr<i_dir> computer(m_top->OpenSpecialDir(file_type::Computer));
    ASSERT_TRUE(computer);
    EXPECT_FALSE(m_top->HasError());
    EXPECT_EQ(N(computer->GetPath()), "");

    fs::create_directories(P("a/b"));
    auto folder = Open(*m_top, P("a"));
    ASSERT_TRUE(folder) << m_top->LastError().GetCode();
    // The name was given without a trailing slash, and the directory reports its path with one.
    EXPECT_EQ(N(folder->GetPath()), P("a/"));
    auto root = Open(*m_top, "/");
    ASSERT_TRUE(root);
    EXPECT_EQ(N(root->GetPath()), "/");

    // ".." climbs item by item; the top is its own parent; "." is the same folder.
    struct Row {
        i_dir* from;
        const char* name;
        std::string path;
        int relationToTop;
    };
    // The last column is the result of GetRelation: 0 for the same folder, 1 for a folder inside,
    // 2 for unrelated. ".." from "/" gives an empty path but relation 1, so it reached the
    // computer, one item below the top. ".." from the computer gives 0, the top itself.
    const Row rows[] = {
        {folder.get(), "..", m_path + "/", 1}, {folder.get(), ".", P("a/"), 1}, {root.get(), "..", "", 1},
        {computer.get(), "..", "", 0},         {m_top.get(), "..", "", 0},      {m_top.get(), ".", "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " from " + N(row.from->GetPath()));
        auto opened = Open(*row.from, row.name);
        ASSERT_TRUE(opened);
        EXPECT_EQ(N(opened->GetPath()), row.path);
        EXPECT_EQ(m_top->GetRelation(opened.get()), row.relationToTop);
    }
    auto up = Open(*root, "..");
    // Confirms that the folder above "/" is the computer, although it was reached by climbing and
    // not by its special kind.
    EXPECT_EQ(up->GetRelation(computer.get()), 0);

    // Relations follow the lists: inside, same, unrelated.
    auto child = Open(*folder, "b");
    ASSERT_TRUE(child);
    EXPECT_EQ(N(child->GetPath()), P("a/b/"));
    EXPECT_EQ(folder->GetRelation(child.get()), 1);
    EXPECT_EQ(child->GetRelation(folder.get()), 2);
    // The second directory is a separate object opened by path. The result is still 0, because
    // folders are compared by where they are and not by object identity.
    EXPECT_EQ(folder->GetRelation(Open(*m_top, P("a")).get()), 0);
    EXPECT_EQ(folder->GetRelation(nullptr), 2);
    std::unique_ptr<rio_dir> local = CreateRootDir();
    // A directory of the local kind is unrelated to a shell directory, just as a null pointer is.
    EXPECT_EQ(folder->GetRelation(local.get()), 2);

    // The child's list is its parent's followed by one entry item.
    const auto* parentList = static_cast<const uint8_t*>(folder->GetIDList(nullptr, false));
    const auto* childList = static_cast<const uint8_t*>(child->GetIDList(nullptr, false));
    const Bytes parentBytes(parentList, parentList + ItemIdList::Measure(parentList, 1 << 16));
    const Bytes childBytes(childList, childList + ItemIdList::Measure(childList, 1 << 16));
    EXPECT_EQ(childBytes, ItemIdList::Concat(parentBytes, ListOf({{ItemIdList::Entry, u"b"}})));
    EXPECT_EQ(folder->GetIDList(nullptr, true), nullptr);

    // The parent of an absolute list and its last item.
    auto [parent, last] = m_top->OpenParentOf(childList);
    ASSERT_NE(parent, nullptr);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(N(parent->GetPath()), P("a/"));
    std::unique_ptr<i_dir> reopened(parent->OpenDir(last));
    ASSERT_TRUE(reopened);
    EXPECT_EQ(N(reopened->GetPath()), P("a/b/"));
    delete parent;
    delete last;

    ioctl_get_system_path record;
    folder->IOCTL(&record);
    EXPECT_EQ(N(record.path), P("a/"));
}

TEST_F(ShellDirTest, OpenByNameFailuresChangeNothing) {
    fs::create_directories(P("a"));
    std::ofstream(P("a/file")) << "x";
    auto folder = Open(*m_top, P("a"));
    ASSERT_TRUE(folder);
    struct Row {
        const char* what;
        std::string name;
        uint32_t code;
    };
    // The codes tell the cases apart: the name itself is missing, the name exists but is no
    // folder, or a part before the last one is no folder.
    const Row rows[] = {
        {"missing", "nope", FileError::NotFound},
        {"a file", "file", FileError::Open},
        {"missing below a file", "file/x", FileError::PathNotFound},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(Open(*folder, row.name), nullptr);
        EXPECT_EQ(folder->TakeError().GetCode(), row.code);
        // A failed open must not create the folder. For "file" the path does exist, so the check
        // is that no directory stands there.
        EXPECT_FALSE(fs::exists(P("a/" + row.name)) && fs::is_directory(P("a/" + row.name)));
    }
    // A relative name at the top names nothing; files are not opened here.
    EXPECT_EQ(Open(*m_top, "relative"), nullptr);
    EXPECT_EQ(m_top->TakeError().GetCode(), FileError::Open);
    EXPECT_EQ(folder->OpenI(u"file", false), nullptr);
    EXPECT_EQ(folder->TakeError().GetCode(), FileError::NotSupported);
    // A name that leaves the folder is opened by its whole path.
    fs::create_directories(P("other"));
    auto other = Open(*folder, "../other");
    ASSERT_TRUE(other);
    // The resulting path has the ".." resolved and is not the text a/../other/. As a sibling, the
    // folder is unrelated to the one it was opened from.
    EXPECT_EQ(N(other->GetPath()), P("other/"));
    EXPECT_EQ(folder->GetRelation(other.get()), 2);
    // The cursor form opens the folder part and leaves the cursor on the name.
    const WString path = W(P("a/file"));
    // The cursor is passed by address and moved forward within path, so path must stay alive as
    // long as the cursor is read.
    const Common::WChar* cursor = path.c_str();
    std::unique_ptr<i_dir> of(m_top->OpenDirOfPath(&cursor));
    ASSERT_TRUE(of);
    EXPECT_EQ(N(of->GetPath()), P("a/"));
    EXPECT_EQ(N(cursor), "file");
}

// In local paths a backslash is a character of a name: no separator, no mark of an absolute
// path, at the start of a name or inside it.
TEST_F(ShellDirTest, BackslashIsACharacterOfAName) {
    fs::create_directories(P("a/\\sub"));
    // This is one folder whose name holds a backslash, while the next line makes y inside x. With
    // both on disk, mixing up the two characters would open the wrong folder, and the path check
    // would show it.
    fs::create_directories(P("a/x\\y"));
    fs::create_directories(P("a/x/y"));
    auto folder = Open(*m_top, P("a"));
    ASSERT_TRUE(folder);
    struct Row {
        const char* what;
        std::string name;
        std::string path;
    } const rows[] = {
        {"a backslash leading", "\\sub", P("a/\\sub/")},
        {"a backslash inside", "x\\y", P("a/x\\y/")},
        {"a slash", "x/y", P("a/x/y/")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto opened = Open(*folder, row.name);
        ASSERT_TRUE(opened) << folder->LastError().GetCode();
        EXPECT_EQ(N(opened->GetPath()), row.path);
        EXPECT_EQ(folder->GetRelation(opened.get()), 1);
    }
    // At the top, a name that starts with a backslash is no absolute path.
    EXPECT_EQ(Open(*m_top, "\\" + P("a").substr(1)), nullptr);
    EXPECT_EQ(m_top->TakeError().GetCode(), FileError::Open);
    EXPECT_TRUE(folder->IsPathSeparator(u'/'));
    EXPECT_FALSE(folder->IsPathSeparator(u'\\'));
    EXPECT_FALSE(folder->IsPathSeparator(u':'));
    // The cursor form cuts at the last "/" only.
    for (const char* name : {"x\\y", "x:y"}) {
        SCOPED_TRACE(name);
        const WString path = W(P("a/") + name);
        const Common::WChar* cursor = path.c_str();
        std::unique_ptr<i_dir> of(m_top->OpenDirOfPath(&cursor));
        ASSERT_TRUE(of);
        EXPECT_EQ(N(of->GetPath()), P("a/"));
        EXPECT_EQ(N(cursor), name);
    }
}

TEST_F(ShellDirTest, ItemsTypesHiddenAndHints) {
    // The tree covers the sub-entry hints: sub contains a folder, leaf is empty and file is no
    // folder. They are expected to give 2, 1 and 0.
    fs::create_directories(P("d/sub/deeper"));
    fs::create_directories(P("d/leaf"));
    std::ofstream(P("d/file")) << "12345";
    std::ofstream(P("d/.hidden")) << "";
    fs::create_directory_symlink(P("d/sub"), P("d/link"));
    auto dir = Open(*m_top, P("d"));
    ASSERT_TRUE(dir);
    struct Seen {
        uint32_t type;
        bool hidden;
        int hint;
        uint64_t size;
        uint32_t attributes;
    };
    // Collected by name, because the order in which a folder's entries are listed is not fixed.
    std::map<std::string, Seen> seen;
    std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
    ASSERT_TRUE(it);
    // An iterator stands on its first item when created and signals the end through its error. The
    // code must be checked after the loop, since a failed read would end it in the same way.
    for (; !it->HasError(); it->Next()) {
        seen[N(it->FileName())] = {it->FileType(), it->IsHidden(), it->SubEntriesHint(), it->Size(),
                                   it->DOSAttributes()};
        EXPECT_EQ(N(it->DisplayName()), N(it->FileName()));
        EXPECT_EQ(it->UnixPermissions(), -1);
        EXPECT_EQ(it->ShortName(), nullptr);
    }
    EXPECT_EQ(it->LastError().GetCode(), FileError::EndOfFile);
    EXPECT_EQ(it->FileName(), nullptr);
    EXPECT_EQ(it->FileType(), 0u);
    // sub, leaf, file, .hidden and link. The entries "." and ".." are not listed.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen["file"].type, 0u);
    EXPECT_EQ(seen["file"].size, 5u);
    EXPECT_EQ(seen["file"].hint, 0);
    EXPECT_EQ(seen["file"].attributes, 0x80u);
    EXPECT_TRUE(seen[".hidden"].hidden);
    // Masked, so other attribute bits may be set as well. The plain file above must have exactly
    // 0x80.
    EXPECT_EQ(seen[".hidden"].attributes & 0x2u, 0x2u);
    EXPECT_FALSE(seen["file"].hidden);
    EXPECT_EQ(seen["sub"].type, file_type::Directory);
    EXPECT_EQ(seen["sub"].hint, 2);
    EXPECT_EQ(seen["leaf"].hint, 1);
    EXPECT_EQ(seen["sub"].attributes & 0x10u, 0x10u);
    EXPECT_EQ(seen["link"].type, file_type::Directory);
    // 0x410 is 0x400 with 0x10, the bit that sub has too. A link to a folder thus counts as a
    // folder and carries one more bit that marks it as a link.
    EXPECT_EQ(seen["link"].attributes & 0x410u, 0x410u);

    // One-item iterators: by name (not checked), by identifier (checked), and the folder itself.
    std::unique_ptr<i_dir::iterator> one(dir->GetIterator(u"sub"));
    ASSERT_TRUE(one);
    EXPECT_EQ(N(one->FileName()), "sub");
    // The identifier has to be taken while the iterator stands on its item. It is an object of its
    // own and is used below without the iterator.
    std::unique_ptr<file_identifier> id(one->GetIdentifier());
    ASSERT_TRUE(id);
    one->Next();
    // An iterator made for one item cannot advance and reports NotSupported, unlike a listing,
    // which ends with EndOfFile.
    EXPECT_EQ(one->LastError().GetCode(), FileError::NotSupported);
    std::unique_ptr<i_dir> sub(dir->OpenDir(id.get()));
    ASSERT_TRUE(sub);
    EXPECT_EQ(N(sub->GetPath()), P("d/sub/"));
    std::unique_ptr<i_dir::iterator> byId(dir->GetIterator(id.get()));
    ASSERT_TRUE(byId);
    EXPECT_EQ(byId->FileType(), file_type::Directory);
    std::unique_ptr<i_dir::iterator> self(sub->GetSelfIterator());
    ASSERT_TRUE(self);
    EXPECT_EQ(N(self->FileName()), "sub");
    // The self iterator describes sub by its own name, and its parent can open the folder from it.
    std::unique_ptr<i_dir> fromIt(dir->OpenDir(self.get()));
    ASSERT_TRUE(fromIt);
    EXPECT_EQ(N(fromIt->GetPath()), P("d/sub/"));
    EXPECT_EQ(dir->CompareNames(id.get(), id.get()), 0);

    // An identifier whose entry is gone fails the check; by name it cannot even be parsed.
    fs::remove_all(P("d/sub"));
    EXPECT_EQ(dir->GetIterator(id.get()), nullptr);
    EXPECT_EQ(dir->TakeError().GetCode(), FileError::NotFound);
    EXPECT_EQ(dir->GetIterator(u"sub"), nullptr);
    EXPECT_EQ(dir->TakeError().GetCode(), FileError::NotFound);
    std::unique_ptr<rio_dir> local = CreateRootDir();
    std::unique_ptr<i_dir::iterator> foreign(local->GetSelfIterator());
    // An iterator from the local directories is refused with an error, even though it has the same
    // interface.
    EXPECT_EQ(dir->OpenDir(foreign.get()), nullptr);
    EXPECT_EQ(dir->TakeError().GetCode(), FileError::Open);
}

TEST_F(ShellDirTest, EmptyFolderIteratorEndsAtOnceAsSuccess) {
    fs::create_directories(P("empty"));
    auto dir = Open(*m_top, P("empty"));
    ASSERT_TRUE(dir);
    std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
    ASSERT_TRUE(it);
    // The end is an error of the iterator alone. The directory stays without one, so a caller can
    // tell an empty folder from one that could not be listed.
    EXPECT_FALSE(dir->HasError());
    EXPECT_EQ(it->LastError().GetCode(), FileError::EndOfFile);
    EXPECT_EQ(it->FileName(), nullptr);
    EXPECT_EQ(it->GetIdentifier(), nullptr);
    // A folder removed after opening cannot be listed.
    fs::remove(P("empty"));
    EXPECT_EQ(dir->GetIterator(), nullptr);
    EXPECT_EQ(dir->TakeError().GetCode(), FileError::NotFound);
}

TEST_F(ShellDirTest, TopAndComputerListings) {
    std::unique_ptr<i_dir::iterator> top(m_top->GetIterator());
    ASSERT_TRUE(top);
    EXPECT_EQ(N(top->FileName()), N(kComputerParsingName));
    EXPECT_EQ(top->FileType(), file_type::Computer);
    EXPECT_EQ(top->SubEntriesHint(), 2);
    // The iterator must still stand on the computer here. After the Next below it has no item left
    // to open.
    std::unique_ptr<i_dir> computer(m_top->OpenDir(top.get()));
    ASSERT_TRUE(computer);
    top->Next();
    EXPECT_EQ(top->LastError().GetCode(), FileError::EndOfFile);

    std::vector<std::string> mounts;
    ASSERT_TRUE(Platform::ListMountPoints(mounts));
    std::map<std::string, uint32_t> listed;
    std::unique_ptr<i_dir::iterator> it(computer->GetIterator());
    ASSERT_TRUE(it);
    for (; !it->HasError(); it->Next()) listed[N(it->FileName())] = it->FileType();
    // The platform's own list is the reference. Names are the keys of the map, so a mount point
    // listed twice would make the sizes differ.
    EXPECT_EQ(listed.size(), mounts.size());
    ASSERT_EQ(listed.count("/"), 1u);
    EXPECT_EQ(listed["/"], MapDriveType(Platform::GetDriveKind("/")));
    // Some systems have no /proc mounted, so its type is checked only when it is listed.
    if (listed.count("/proc") != 0) {
        EXPECT_EQ(listed["/proc"], file_type::UnknownDrive);
    }

    // A mount point opens as a folder with its path.
    std::unique_ptr<i_dir::iterator> first(computer->GetIterator());
    std::unique_ptr<i_dir> volume(computer->OpenDir(first.get()));
    ASSERT_TRUE(volume);
    EXPECT_EQ(N(volume->GetPath()).back(), '/');
}

TEST_F(ShellDirTest, SpecialFoldersFromEnvironmentAndUserDirs) {
    const std::string home = P("home");
    fs::create_directories(home + "/Docs");
    fs::create_directories(P("desk"));
    fs::create_directories(P("config"));
    fs::create_directories(P("data"));
    // The stream is a temporary that is closed at the end of this statement, so the file is
    // complete before the first lookup. One entry uses $HOME and the other an absolute path, to
    // cover both forms.
    std::ofstream(P("config/user-dirs.dirs")) << "# written by a test\n"
                                              << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"
                                              << "XDG_DESKTOP_DIR=\"" << P("desk") << "\"\n";
    ScopedEnv h("HOME", home);
    ScopedEnv c("XDG_CONFIG_HOME", P("config"));
    ScopedEnv d("XDG_DATA_HOME", P("data"));
    struct Row {
        uint32_t kind;
        uint32_t code;
        std::string path;
    };
    // A code of 0 means the folder opens. Then the path is compared too, which needs /var/lib to
    // exist on the machine. Kinds without a place here must give NotSupported and no directory.
    const Row rows[] = {
        {file_type::Computer, 0, ""},
        {file_type::CommonAppData, 0, "/var/lib/"},
        {file_type::CommonAppData2, 0, "/var/lib/"},
        {file_type::UserAppData, 0, P("config/")},
        {file_type::UserLocalAppData, 0, P("data/")},
        {file_type::Documents, 0, home + "/Docs/"},
        {file_type::Desktop, 0, P("desk/")},
        {file_type::Network, FileError::NotSupported, ""},
        {file_type::Temporary, FileError::NotSupported, ""},
        {file_type::Directory, FileError::NotSupported, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        std::unique_ptr<i_dir> special(m_top->OpenSpecialDir(row.kind));
        EXPECT_EQ(m_top->TakeError().GetCode(), row.code);
        ASSERT_EQ(special != nullptr, row.code == 0);
        if (special) {
            EXPECT_EQ(N(special->GetPath()), row.path);
        }
    }

    // Relative places are ignored; a folder that does not exist is not made.
    ScopedEnv relative("XDG_DATA_HOME", "data");
    std::unique_ptr<i_dir> fallback(m_top->OpenSpecialDir(file_type::UserLocalAppData));
    EXPECT_EQ(fallback, nullptr);
    EXPECT_EQ(m_top->TakeError().GetCode(), FileError::PathNotFound);
    EXPECT_FALSE(fs::exists(home + "/.local"));
    // The local directories find the application-data kinds in the same places.
    std::unique_ptr<rio_dir> local = CreateRootDir();
    std::unique_ptr<rio_dir> config(local->OpenSpecialDir(file_type::UserAppData));
    ASSERT_TRUE(config);
    EXPECT_EQ(N(config->GetPath()), P("config/"));
    EXPECT_EQ(local->OpenSpecialDir(file_type::UserLocalAppData), nullptr);
    EXPECT_EQ(local->TakeError().GetCode(), FileError::PathNotFound);
    EXPECT_FALSE(fs::exists(home + "/.local"));
}

} // namespace
