/*
 * Presents the local file system as a tree addressed by item-identifier lists: the empty list is
 * the top, which holds the computer, which holds mount points, which hold entries. PlaceOf turns a
 * list into a place and Parse turns a name into a list; win32_shell_dir keeps such a list and
 * opens others through Bind, while shell_iterator walks or describes the items of one folder.
 * Callbacks for changes share a table of ShellEntry objects under g_shellLock. A watch's sink
 * queues the changed folder there, Deliver hands it over with the lock released, and
 * RearmNotification must acknowledge it before that folder is queued for the same callback again.
 */
#include "file/shell_dir.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "file/dir_notify.h"
#include "file/file_errors.h"
#include "file/ioctl_codes.h"
#include "file/local_path.h"
#include "file/path_codec.h"
#include "platform/change_watch.h"
#include "platform/dir_ops.h"
#include "platform/known_folders.h"
#include "platform/last_error.h"
#include "platform/std_mutex.h"
#include "platform/volume.h"

using Common::WChar;
using Common::WString;
using Common::WStringView;
using ItemIdList::Bytes;

// ---- identifiers ---------------------------------------------------------------------------------

shell_item_identifier::shell_item_identifier(const Bytes& list)
    : the_identifier(nullptr, list.data(), static_cast<uint32_t>(list.size())),
      m_size(BinaryId() != nullptr ? list.size() : 0) {}

// The copy is built from List(), so an identifier whose bytes do not measure up is cloned as the
// empty list. Null when memory runs out; the caller owns the result.
file_identifier* shell_item_identifier::Clone() const {
    return new (std::nothrow) shell_item_identifier(List());
}

// The bytes are measured again on each call and must fill exactly m_size. Bytes that end early or
// carry a tail answer the empty list, so callers get a well-formed list without checking for null.
Bytes shell_item_identifier::List() const {
    const auto* p = static_cast<const uint8_t*>(BinaryId());
    if (p == nullptr || ItemIdList::Measure(p, m_size) != m_size) return ItemIdList::Empty();
    return Bytes(p, p + m_size);
}

namespace {

// The error of a failed step: `code` (or the file error of the system's code) with the system's
// code as its reason.
Common::Error SystemError(const Common::TraceLocation& location, uint32_t code, uint32_t windowsError) {
    // `text` is there because the mapping wants a place for it; the error itself is made from
    // `code`, which the mapping may have replaced.
    Common::MessageKey text = GetFileErrorText(code);
    MapWin32FileError(windowsError, code, text);
    Common::Error error = MakeFileError(location, code);
    error.AddWindowsError(windowsError);
    return error;
}

// What a list names.
struct Place {
    // Invalid is the default, so each early return of PlaceOf answers it without setting anything.
    enum Kind { Top, Computer, Folder, Invalid } kind = Invalid;
    std::string native; // a folder's path, without trailing "/" (except "/")
};

// The root is the one folder path that ends in "/", so it must not get a second one: "/" and "a"
// give "/a", "/a" and "b" give "/a/b".
std::string Join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Works on the list alone and does not touch the disk, so a Folder may name something that does
// not exist or is a file. Example: the items Computer, Volume "/mnt/usb", Entry "a" give the path
// "/mnt/usb/a". On Invalid, `native` may already hold the first part of a path, so check `kind`
// before using it.
Place PlaceOf(const Bytes& list) {
    Place place;
    std::vector<ItemIdList::Item> items;
    if (!ItemIdList::Decode(list, items)) return place;
    if (items.empty()) {
        place.kind = Place::Top;
        return place;
    }
    if (items[0].kind != ItemIdList::Computer) return place;
    if (items.size() == 1) {
        place.kind = Place::Computer;
        return place;
    }
    // A volume's name is the whole absolute path of its mount point, not a single name; the
    // entries after it are joined onto that path.
    if (items[1].kind != ItemIdList::Volume || items[1].name.empty() || items[1].name[0] != u'/' ||
        !WideToNativePath(items[1].name, place.native)) {
        return place;
    }
    for (size_t i = 2; i < items.size(); ++i) {
        std::string name;
        if (items[i].kind != ItemIdList::Entry || !IsValidEntryName(items[i].name) ||
            !WideToNativePath(items[i].name, name)) {
            return place;
        }
        place.native = Join(place.native, name);
    }
    place.kind = Place::Folder;
    return place;
}

// Checks that `native` is a folder (or a link to one); false with the system's code.
bool IsFolder(const std::string& native, uint32_t& windowsError) {
    // The system's code is fetched right after the failed call, before another platform call can
    // replace it. An entry that exists but is no folder answers kErrorDirectory.
    Platform::EntryInfo info;
    if (!Platform::GetEntryInfo(native, info)) {
        windowsError = Platform::GetLastError();
        return false;
    }
    if (info.kind == Platform::EntryKind::Directory || info.linkToDirectory) return true;
    windowsError = Platform::kErrorDirectory;
    return false;
}

// Folds a to z alone, with no locale involved; other letters must match exactly.
bool EqualsIgnoringAsciiCase(WStringView a, WStringView b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        WChar x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z') x = static_cast<WChar>(x - 32);
        if (y >= u'a' && y <= u'z') y = static_cast<WChar>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// Appends the entries of the composed folder path `composed` ("/a/b/") to `list`.
bool AppendComponents(Bytes& list, WStringView composed) {
    // Starts behind the leading "/", so "/a/b/" appends "a" and "b", and "/" appends nothing. The
    // last name must be closed by a "/" too. On false the list may already have some of the names,
    // so the caller has to discard it.
    size_t i = 1;
    while (i < composed.size()) {
        const size_t end = composed.find(u'/', i);
        if (end == WStringView::npos) return false;
        if (!ItemIdList::Append(list, ItemIdList::Entry, composed.substr(i, end - i))) return false;
        i = end + 1;
    }
    return true;
}

// Parses `name` in the folder named by `folder`: the computer's parsing name and absolute paths
// at the top, absolute paths in the computer, relative names (which must stay inside) in a
// file-system folder. The named entry must exist. Answers the list relative to `folder`.
bool Parse(const Bytes& folder, WStringView name, Bytes& relative, uint32_t& windowsError) {
    // At the top "/home/a" gives Computer, Volume "/", Entry "home", Entry "a"; in the computer
    // the same without the first item. The volume is "/" even for a path below another mount
    // point, so a folder reached by path and the same folder reached through its mount point's
    // item have different lists. On false `relative` may be partly filled.
    relative = ItemIdList::Empty();
    const Place place = PlaceOf(folder);
    // Preset for the failures before the lookup, which have no system code of their own. It keeps
    // this value on success as well, so it means something when the answer is false.
    windowsError = Platform::kErrorInvalidParameter;
    WString composed;
    std::string native;
    // The computer is recognized by its name and answered here, before the disk is asked, since it
    // has no path to look up.
    if (place.kind == Place::Top && EqualsIgnoringAsciiCase(name, kComputerParsingName)) {
        return ItemIdList::Append(relative, ItemIdList::Computer, u"");
    }
    if (place.kind == Place::Top || place.kind == Place::Computer) {
        if (name.empty() || !IsSeparator(name[0]) || !ComposePath(u"", name, composed)) return false;
        if (place.kind == Place::Top) ItemIdList::Append(relative, ItemIdList::Computer, u"");
        if (!ItemIdList::Append(relative, ItemIdList::Volume, u"/") ||
            !AppendComponents(relative, composed)) {
            return false;
        }
    } else if (place.kind == Place::Folder) {
        // With the base "/home/" and the name "a/b" the composed path is "/home/a/b/". It must be
        // longer than the base and begin with it, which turns down names that lead to the folder
        // itself or out of it. The cut at base.size() - 1 keeps one "/" in front, "/a/b/", as
        // AppendComponents expects.
        const WString base = NativeToWidePath(place.native == "/" ? "/" : place.native + "/");
        if (name.empty() || IsSeparator(name[0]) || !ComposePath(base, name, composed) ||
            composed.size() <= base.size() || composed.compare(0, base.size(), base) != 0 ||
            !AppendComponents(relative, WStringView(composed).substr(base.size() - 1))) {
            return false;
        }
    } else {
        return false;
    }
    if (!WideToNativePath(composed, native)) return false;
    // Drops the closing "/" for the lookup, except from the root, which consists of nothing else.
    if (native.size() > 1) native.pop_back();
    Platform::EntryInfo info;
    if (!Platform::GetEntryInfo(native, info)) {
        windowsError = Platform::GetLastError();
        return false;
    }
    return true;
}

// Synthesized Windows attribute bits of an entry.
uint32_t AttributesOf(const Platform::EntryInfo& info, bool hidden) {
    // The bits add up: a link to a directory whose name starts with a dot gets 0x2 + 0x10 + 0x400
    // = 0x412. The value 0x80 stands alone, for an entry with none of the others, so the answer
    // for a known entry is not 0. Read-only is reported for files, not for directories.
    uint32_t a = 0;
    if (info.kind == Platform::EntryKind::File && info.readOnly) a |= 0x1;
    if (hidden) a |= 0x2;
    if (info.kind == Platform::EntryKind::Directory || info.linkToDirectory) a |= 0x10;
    if (info.sparse) a |= 0x200;
    if (info.kind == Platform::EntryKind::SymLink || info.mountRoot) a |= 0x400;
    if (info.compressed) a |= 0x800;
    if (info.encrypted) a |= 0x4000;
    return a == 0 ? 0x80 : a;
}

// ---- iterators -----------------------------------------------------------------------------------

// An iterator over items of one folder: on one item (it cannot move), or over every item of the
// folder (the computer at the top, the mount points in the computer, the entries of a folder).
class shell_iterator final : public i_dir::iterator {
public:
    // On the item `item` (a relative list of one item, or the empty list for the top itself).
    static shell_iterator* Single(const Bytes& folder, const Bytes& item, bool validate);
    // Over the items of `folder`; positioned on the first, or ended with 0x40002 when there is none.
    static shell_iterator* Enumerate(const Bytes& folder);

    void Next() override;
    file_identifier* GetIdentifier() override;
    const WChar* FileName() override;
    const WChar* DisplayName() override;
    uint64_t Size() override;
    uint64_t AllocatedSize() override { return Size(); }
    uint32_t FileType() override;
    int64_t ModifyTime() override { return Info() ? m_info.modifyMs : 0; }
    int64_t CreateTime() override { return Info() ? m_info.createMs : 0; }
    int64_t AccessTime() override { return Info() ? m_info.accessMs : 0; }
    uint32_t DOSAttributes() override { return Info() ? AttributesOf(m_info, IsHidden()) : 0; }
    bool IsHidden() override;
    int SubEntriesHint() override;

    // The current item as a relative list; null without one.
    const Bytes* Item() const {
        // An iterator with an error has no current item, even if m_position still points at one.
        // The methods that go through this therefore answer null, 0 or false after a failure.
        return HasError() || m_position >= m_items.size() ? nullptr : &m_items[m_position];
    }
    const Bytes& Folder() const { return m_folder; }

private:
    // m_place is computed from m_folder, not from the parameter that was just moved away; this
    // needs m_folder to stay declared before m_place.
    explicit shell_iterator(Bytes folder) : m_folder(std::move(folder)), m_place(PlaceOf(m_folder)) {}
    void Reset();
    bool Current(ItemIdList::Item& item) const;
    // The current item's path; empty for the top and the computer.
    std::string PathOfItem() const;
    bool Info();
    void End();

    Bytes m_folder;
    Place m_place;
    // Relative lists, as a rule of one item; the top's own item is the empty list.
    std::vector<Bytes> m_items;
    size_t m_position = 0;
    // Set for an iterator made by Single, which Next() refuses to move.
    bool m_single = false;
    // A failure met while listing, reported after the items read before it.
    Common::Error m_pending;
    // Caches of the current item.
    WString m_name;
    // Whether the lookup was tried, apart from whether it worked, so that a failed lookup is not
    // repeated by each getter.
    bool m_infoAsked = false;
    bool m_infoOk = false;
    Platform::EntryInfo m_info;
    uint32_t m_infoError = 0;
};

// Answers null when memory runs out; other failures are left in the iterator's last error. With
// `validate` false nothing is checked or looked up here, for callers that already know the item.
shell_iterator* shell_iterator::Single(const Bytes& folder, const Bytes& item, bool validate) {
    auto* it = new (std::nothrow) shell_iterator(folder);
    if (it == nullptr) return nullptr;
    it->m_single = true;
    it->m_items.push_back(item);
    if (!validate) return it;
    ItemIdList::Item current;
    // Current() needs exactly one item of a kind that fits the folder. The empty list fails that
    // test, and is accepted at the top alone.
    if (!it->Current(current)) {
        // The top's own item, or bytes that name nothing here.
        if (ItemIdList::Count(item) == 0 && it->m_place.kind == Place::Top) return it;
        it->SetLastError(SystemError(TRACE_LOCATION_NAMED("win32_shell_dir::iterator::iterator"),
                                     FileError::Open, Platform::kErrorInvalidParameter));
        return it;
    }
    // The computer has no path, so Info() below would fail for it.
    if (current.kind == ItemIdList::Computer) return it;
    // Drives of these kinds are not touched.
    if (current.kind == ItemIdList::Volume) {
        // FileType() asks for the drive's kind and, for a volume, does not go through Info(). The
        // mount point itself is therefore left alone until the kind is known to be one of the
        // others.
        const uint32_t type = it->FileType();
        if (type == file_type::RemovableDrive || type == file_type::RemoteDrive ||
            type == file_type::CdromDrive || type == file_type::UnknownDrive) {
            return it;
        }
    }
    // Looks the entry up and keeps the result, so the getters called next use it without a second
    // lookup. m_infoError has the reason of a failure.
    if (!it->Info()) {
        it->SetLastError(SystemError(TRACE_LOCATION_NAMED("win32_shell_dir::iterator::iterator"),
                                     FileError::Open, it->m_infoError));
    }
    return it;
}

// Reads the names of the whole folder at once, so entries that come or go later do not change the
// walk. Details such as size and times are looked up item by item, when a getter asks for them.
shell_iterator* shell_iterator::Enumerate(const Bytes& folder) {
    auto* it = new (std::nothrow) shell_iterator(folder);
    if (it == nullptr) return nullptr;
    const Common::TraceLocation here =
        TRACE_LOCATION_NAMED("win32_shell_dir::normal_iterator::normal_iterator");
    switch (it->m_place.kind) {
    case Place::Top: {
        Bytes computer = ItemIdList::Empty();
        ItemIdList::Append(computer, ItemIdList::Computer, u"");
        it->m_items.push_back(std::move(computer));
        break;
    }
    case Place::Computer: {
        std::vector<std::string> mounts;
        if (!Platform::ListMountPoints(mounts)) {
            it->SetLastError(SystemError(here, FileError::Open, Platform::GetLastError()));
            return it;
        }
        for (const std::string& mount : mounts) {
            Bytes item = ItemIdList::Empty();
            // A mount point whose name does not fit into an item is left out and the listing goes
            // on.
            if (ItemIdList::Append(item, ItemIdList::Volume, NativeToWidePath(mount)))
                it->m_items.push_back(item);
        }
        break;
    }
    case Place::Folder: {
        Platform::DirectoryReader reader;
        if (!reader.Open(it->m_place.native)) {
            it->SetLastError(SystemError(here, FileError::Open, Platform::GetLastError()));
            return it;
        }
        std::string name;
        unsigned char type = 0;
        bool end = false;
        // The loop ends at the end of the folder or on a read error; `end` tells the two apart.
        while (reader.Next(name, type, end)) {
            Bytes item = ItemIdList::Empty();
            if (ItemIdList::Append(item, ItemIdList::Entry, NativeToWidePath(name)))
                it->m_items.push_back(item);
        }
        // The items read so far stay usable. If three names were read before the failure, the walk
        // shows the three and the Next() after the third reports the read error in place of the
        // end.
        if (!end) {
            it->m_pending = SystemError(TRACE_LOCATION_NAMED("win32_shell_dir::normal_iterator::Next"),
                                        FileError::Read, Platform::GetLastError());
        }
        break;
    }
    case Place::Invalid:
        it->SetLastError(SystemError(here, FileError::Open, Platform::kErrorInvalidParameter));
        return it;
    }
    // Nothing to stand on: the iterator starts out ended, with the read error if there was one and
    // otherwise with the end-of-file error.
    if (it->m_items.empty()) it->End();
    return it;
}

// Called when the walk has run out of items. A failure met while listing takes precedence over the
// plain end, so that a cut-off listing does not look complete.
void shell_iterator::End() {
    if (m_pending.GetCode() != 0) {
        SetLastError(std::move(m_pending));
        // The error was moved out; this puts the member back into a defined empty state.
        m_pending = Common::Error();
        return;
    }
    SetLastError(
        MakeFileError(TRACE_LOCATION_NAMED("win32_shell_dir::normal_iterator::Next"), FileError::EndOfFile));
}

// The caches describe one item. They must be dropped before m_position changes, or the next item
// would show the name and details of this one.
void shell_iterator::Reset() {
    m_name.clear();
    m_infoAsked = m_infoOk = false;
    m_info = Platform::EntryInfo();
    m_infoError = 0;
}

// Once an error is set, further calls change nothing, so the first one stays readable. On a single
// item the call itself sets an error, after which Item() answers null; take what is needed from
// such an iterator before calling this.
void shell_iterator::Next() {
    if (HasError()) return;
    if (m_single) {
        SetLastError(
            MakeFileError(TRACE_LOCATION_NAMED("win32_shell_dir::iterator::Next"), FileError::NotSupported));
        return;
    }
    Reset();
    if (++m_position >= m_items.size()) End();
}

// Decodes the current list and checks that its kind belongs in this folder. A mismatch, such as an
// entry directly in the computer, answers false, and the getters then treat the item as naming
// nothing. The top's own empty item answers false as well, which is why callers handle it
// separately.
bool shell_iterator::Current(ItemIdList::Item& item) const {
    const Bytes* list = Item();
    std::vector<ItemIdList::Item> items;
    if (list == nullptr || !ItemIdList::Decode(*list, items) || items.size() != 1) return false;
    item = items[0];
    // Each kind lives in one kind of folder.
    switch (item.kind) {
    case ItemIdList::Computer: return m_place.kind == Place::Top;
    case ItemIdList::Volume:
        return m_place.kind == Place::Computer && !item.name.empty() && item.name[0] == u'/';
    case ItemIdList::Entry: return m_place.kind == Place::Folder && IsValidEntryName(item.name);
    }
    return false;
}

// A volume's name is already an absolute path; an entry's name is joined to the folder. Empty also
// for an item that does not fit the folder or a name that cannot be converted.
std::string shell_iterator::PathOfItem() const {
    ItemIdList::Item item;
    std::string name;
    if (!Current(item) || item.kind == ItemIdList::Computer || !WideToNativePath(item.name, name)) return {};
    return item.kind == ItemIdList::Volume ? name : Join(m_place.native, name);
}

// Looks the item up on the first call and answers from the cache until Reset(). An error set on
// the iterator later hides details that were read successfully.
bool shell_iterator::Info() {
    if (!m_infoAsked) {
        m_infoAsked = true;
        const std::string path = PathOfItem();
        // An empty path is not passed to the system. It is given its own code below, because the
        // platform's last error would belong to some earlier call.
        m_infoOk = !path.empty() && Platform::GetEntryInfo(path, m_info);
        // Kept for the validation's reason.
        if (!m_infoOk)
            m_infoError = path.empty() ? Platform::kErrorInvalidParameter : Platform::GetLastError();
    }
    return m_infoOk && !HasError();
}

// A new object on each call, owned by the caller. Null means no current item or no memory.
file_identifier* shell_iterator::GetIdentifier() {
    const Bytes* list = Item();
    return list == nullptr ? nullptr : new (std::nothrow) shell_item_identifier(*list);
}

// The pointer leads into m_name and stays good until Next() moves on or the iterator is deleted.
// Null means there is no current item; an empty string means the item has no name here, as with
// the top's own item.
const WChar* shell_iterator::FileName() {
    const Bytes* list = Item();
    if (list == nullptr) return nullptr;
    if (m_name.empty()) {
        ItemIdList::Item item;
        if (!Current(item)) return u"";
        m_name = item.kind == ItemIdList::Computer ? WString(kComputerParsingName) : item.name;
    }
    return m_name.c_str();
}

const WChar* shell_iterator::DisplayName() {
    ItemIdList::Item item;
    if (Item() != nullptr && Current(item) && item.kind == ItemIdList::Computer) return u"Computer";
    return FileName();
}

uint64_t shell_iterator::Size() { return Info() ? m_info.size : 0; }

// For an entry, 0 stands for a file and also for one that could not be looked up. The item that
// Current() refuses is a directory if its list is empty (the top itself), else 0.
uint32_t shell_iterator::FileType() {
    if (Item() == nullptr) return 0;
    ItemIdList::Item item;
    if (!Current(item))
        return ItemIdList::Count(*Item()) == 0 ? static_cast<uint32_t>(file_type::Directory) : 0u;
    switch (item.kind) {
    case ItemIdList::Computer: return file_type::Computer;
    case ItemIdList::Volume: {
        std::string path;
        WideToNativePath(item.name, path);
        return MapDriveType(Platform::GetDriveKind(path));
    }
    case ItemIdList::Entry:
        if (!Info()) return 0;
        return m_info.kind == Platform::EntryKind::Directory || m_info.linkToDirectory ? file_type::Directory
                                                                                       : 0u;
    }
    return 0;
}

// Hidden means an entry whose name starts with a dot. Volumes and the computer are not hidden,
// whatever their names.
bool shell_iterator::IsHidden() {
    ItemIdList::Item item;
    return Item() != nullptr && Current(item) && item.kind == ItemIdList::Entry && item.name[0] == u'.';
}

// Answers 0 for what is no folder, 1 for a folder in which no subfolder was found, and 2 for one
// with a subfolder. A folder that cannot be opened or read to the end counts as 1.
int shell_iterator::SubEntriesHint() {
    const uint32_t type = FileType();
    if (type == 0) return 0;
    const std::string path = PathOfItem();
    if (path.empty()) return 2; // the top and the computer hold folders
    // A scan that stops at the first subfolder.
    Platform::DirectoryReader reader;
    if (!reader.Open(path)) return 1;
    std::string name;
    unsigned char entryType = 0;
    bool end = false;
    while (reader.Next(name, entryType, end)) {
        // The type that comes with the name settles most cases without a lookup. File systems may
        // leave it unknown, and a link does not tell what it leads to, so these two are looked up
        // by path. A folder without subfolders is scanned to its end.
        if (entryType == DT_DIR) return 2;
        if (entryType == DT_UNKNOWN || entryType == DT_LNK) {
            Platform::EntryInfo info;
            if (Platform::GetEntryInfo(Join(path, name), info) &&
                (info.kind == Platform::EntryKind::Directory || info.linkToDirectory)) {
                return 2;
            }
        }
    }
    return 1;
}

// ---- the directory -------------------------------------------------------------------------------

struct ShellEntry;

class win32_shell_dir final : public i_dir, public notification_registrant {
public:
    // A non-null `entry` hands over one user that the caller has already counted; the destructor
    // gives it back through EnableNotification(nullptr). Do not pass an entry without counting it
    // first, or it would be freed too early.
    explicit win32_shell_dir(Bytes list, ShellEntry* entry = nullptr)
        : m_list(std::move(list)), m_entry(entry) {}
    // Ends its registration.
    ~win32_shell_dir() override { EnableNotification(nullptr); }

    i_file* OpenI(const file_identifier*, bool) override { return NoFiles(); }
    i_file* OpenI(const iterator*, bool) override { return NoFiles(); }
    i_file* OpenI(const WChar*, bool) override { return NoFiles(); }
    i_dir* OpenDir(const file_identifier* id) override;
    i_dir* OpenDir(const iterator* it) override;
    i_dir* OpenDir(const WChar* name) override;
    i_dir* OpenDirOfPath(const WChar** cursor) override;
    i_dir* OpenSelf() override;
    i_dir* OpenSpecialDir(uint32_t kind) override;
    iterator* GetIterator(const file_identifier* id) override;
    iterator* GetIterator(const WChar* name) override;
    iterator* GetIterator() override;
    iterator* GetSelfIterator() override;
    const WChar* GetPath() override;
    int GetRelation(i_dir* other) override;
    int CompareNames(const file_identifier* a, const file_identifier* b) override;
    uint32_t GetDriveType() override;
    void GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available) override;
    bool IsPathSeparator(WChar c) override { return IsSeparator(c); }
    WChar GetPathSeparator() override { return u'/'; }
    void* GetIDList(const file_identifier* id, bool relative) override;
    std::pair<i_dir*, file_identifier*> OpenParentOf(const void* absoluteIdList) override;
    void IOCTL(void* record) override;
    bool IsNotificationSupported() override { return true; }
    void EnableNotification(notification_sink* sink) override;
    void RearmNotification() override;

    // The change notifier's view: this folder's registration.
    uint32_t GetNotificationCookie() const override { return m_cookie; }
    void SetNotificationCookie(uint32_t cookie) override { m_cookie = cookie; }
    // The new directory has the same list but no entry and no cookie, so its destruction does not
    // take away a user this one has counted.
    notification_registrant* OpenForNotification() override {
        return new (std::nothrow) win32_shell_dir(m_list);
    }
    i_dir* AsDir() override { return this; }

    const Bytes& List() const { return m_list; }

private:
    i_file* NoFiles() {
        SetLastError(MakeFileError(TRACE_LOCATION_NAMED("win32_shell_dir::OpenI"), FileError::NotSupported));
        return nullptr;
    }
    // A new directory for `list`, which must name the top, the computer or an existing folder.
    i_dir* Bind(const Bytes& list, const Common::TraceLocation& location);
    // The file-system directory of this folder, or null; `error` receives the failure.
    rio_dir* FileSystemDir(Common::Error& error);

    // The absolute list, from the top down to this folder.
    Bytes m_list;
    // Backs the pointer that GetIDList answers; the next call with an identifier overwrites it.
    Bytes m_scratch;
    WString m_path;
    // Needed beside m_path because an empty path is a valid result, that of the top and the
    // computer.
    bool m_pathKnown = false;
    // The change notifier's registration of this folder (0: none) and the entry of its callback.
    uint32_t m_cookie = 0;
    // While this is not null, this directory counts as one user of the entry, which keeps the
    // entry alive.
    ShellEntry* m_entry = nullptr;
};

// The one way this class makes a directory for a caller from a list. The top and the computer are
// accepted without a lookup; a folder must exist at this moment, though it may be gone later.
// Success clears the last error, so an old failure is not taken for this call's.
i_dir* win32_shell_dir::Bind(const Bytes& list, const Common::TraceLocation& location) {
    const Place place = PlaceOf(list);
    uint32_t windowsError = Platform::kErrorInvalidParameter;
    if (place.kind == Place::Invalid ||
        (place.kind == Place::Folder && !IsFolder(place.native, windowsError))) {
        SetLastError(SystemError(location, FileError::Open, windowsError));
        return nullptr;
    }
    auto* dir = new (std::nothrow) win32_shell_dir(list);
    if (dir == nullptr) {
        SetLastError(MakeFileError(location, FileError::OutOfMemory));
        return nullptr;
    }
    ClearLastError();
    return dir;
}

// The cast turns both null and an identifier of another directory type into null, so both end in
// the same error. The identifier may hold several items, which are all appended to this folder's
// list.
i_dir* win32_shell_dir::OpenDir(const file_identifier* id) {
    const auto* shellId = dynamic_cast<const shell_item_identifier*>(id);
    if (shellId == nullptr) {
        SetLastError(MakeFileError(TRACE_LOCATION_NAMED("win32_shell_dir::OpenDir"), FileError::Open));
        return nullptr;
    }
    return Bind(ItemIdList::Concat(m_list, shellId->List()),
                TRACE_LOCATION_NAMED("win32_shell_dir::OpenDir"));
}

// The item is appended to the iterator's own folder, not to this one: an iterator over "/a" opens
// its item under "/a" even when it is passed to the directory "/b". An iterator that has ended or
// failed has no item and is refused.
i_dir* win32_shell_dir::OpenDir(const iterator* it) {
    const auto* shellIt = dynamic_cast<const shell_iterator*>(it);
    const Bytes* item = shellIt != nullptr ? shellIt->Item() : nullptr;
    if (item == nullptr) {
        SetLastError(MakeFileError(TRACE_LOCATION_NAMED("win32_shell_dir::OpenDir"), FileError::Open));
        return nullptr;
    }
    return Bind(ItemIdList::Concat(shellIt->Folder(), *item),
                TRACE_LOCATION_NAMED("win32_shell_dir::OpenDir"));
}

// Three ways lead to a list for Bind: "." and ".." work on the list itself, names in a virtual
// folder are parsed at the top, and names in a real folder are opened by the file-system directory
// first and then turned back into a list. Because ".." goes by the list, the parent of a mount
// point's item "/mnt/usb" is the computer, not "/mnt".
i_dir* win32_shell_dir::OpenDir(const WChar* name) {
    const Common::TraceLocation here = TRACE_LOCATION_NAMED("win32_shell_dir::OpenDir");
    if (name == nullptr) {
        SetLastError(MakeFileError(here, FileError::Open));
        return nullptr;
    }
    const WStringView text(name);
    if (text == u".") return Bind(m_list, here);
    if (text == u"..") {
        // The top is its own parent.
        return Bind(ItemIdList::Parent(m_list), TRACE_LOCATION_NAMED("GetParentDir"));
    }
    Bytes relative;
    uint32_t windowsError = 0;
    // This call also fills m_path, whose length is needed further down.
    if (GetPath()[0] == 0) {
        // A virtual folder: the name is parsed at the top.
        if (!Parse(ItemIdList::Empty(), text, relative, windowsError)) {
            SetLastError(SystemError(TRACE_LOCATION_NAMED("OpenDir"), FileError::Open, windowsError));
            return nullptr;
        }
        return Bind(relative, here);
    }
    Common::Error error;
    std::unique_ptr<rio_dir> self(FileSystemDir(error));
    if (!self) {
        SetLastError(std::move(error));
        return nullptr;
    }
    // Opened to learn which folder the name leads to; the path it reports is what counts, and the
    // object itself is deleted on return.
    std::unique_ptr<rio_dir> opened(self->OpenDir(name));
    if (!opened) {
        SetLastError(self->TakeError());
        return nullptr;
    }
    const WString target = opened->GetPath();
    // With this folder at "/home/" and the target at "/home/a/b/", the rest is "a/b/", parsed
    // relative to this list. The result keeps this folder's volume item, so GetRelation still sees
    // it as inside. Parsing the full path at the top would put it under the volume "/".
    if (self->GetRelation(opened.get()) == 1) {
        // Inside this folder: the rest of the path follows this directory's list.
        const WString rest = target.substr(m_path.size());
        if (!Parse(m_list, rest, relative, windowsError)) {
            SetLastError(SystemError(TRACE_LOCATION_NAMED("OpenDir"), FileError::Open, windowsError));
            return nullptr;
        }
        return Bind(ItemIdList::Concat(m_list, relative), here);
    }
    // The target is this folder or lies outside it, so its list is built anew from the top.
    if (!Parse(ItemIdList::Empty(), target, relative, windowsError)) {
        SetLastError(SystemError(TRACE_LOCATION_NAMED("OpenDir"), FileError::Open, windowsError));
        return nullptr;
    }
    return Bind(relative, here);
}

// Opens the folder part of a path and leaves the cursor on the last name: for "a/b/c.txt" it opens
// "a/b/" and moves the cursor to "c.txt". Without a separator it opens this folder again and the
// cursor stays. It also stays on failure, so the caller still has the whole text.
i_dir* win32_shell_dir::OpenDirOfPath(const WChar** cursor) {
    const WChar* text = cursor != nullptr ? *cursor : nullptr;
    const WChar* last = nullptr;
    for (const WChar* p = text; p != nullptr && *p != 0; ++p) {
        if (IsSeparator(*p)) last = p;
    }
    if (last == nullptr) return OpenDir(u".");
    const WString head(text, static_cast<size_t>(last - text) + 1);
    i_dir* dir = OpenDir(head.c_str());
    if (dir != nullptr) *cursor = last + 1;
    return dir;
}

// The caller owns the answered directory. `error` is written on failure alone, so the caller
// should pass an empty one.
rio_dir* win32_shell_dir::FileSystemDir(Common::Error& error) {
    std::unique_ptr<rio_dir> root = CreateRootDir();
    if (!root) {
        error = MakeFileError(TRACE_LOCATION_NAMED("win32_shell_dir::OpenSelf"), FileError::OutOfMemory);
        return nullptr;
    }
    rio_dir* self = root->OpenDir(GetPath());
    if (self == nullptr) error = root->TakeError();
    return self;
}

// On success `error` is still empty, so setting it also clears what an earlier call left behind.
// The result is the file-system directory, not a win32_shell_dir, and identifiers of this class do
// not belong to it.
i_dir* win32_shell_dir::OpenSelf() {
    Common::Error error;
    rio_dir* self = FileSystemDir(error);
    SetLastError(std::move(error));
    return self;
}

i_dir* win32_shell_dir::OpenSpecialDir(uint32_t kind) {
    const Common::TraceLocation here = TRACE_LOCATION_NAMED("win32_shell_dir::OpenSpecialDir");
    std::string native;
    switch (kind) {
    case file_type::Computer: return OpenDir(kComputerParsingName);
    case file_type::CommonAppData:
    case file_type::CommonAppData2: native = Platform::GetCommonAppDataFolder(); break;
    case file_type::UserAppData: native = Platform::GetUserConfigFolder(); break;
    case file_type::UserLocalAppData: native = Platform::GetUserDataFolder(); break;
    case file_type::Documents: native = Platform::GetDocumentsFolder(); break;
    case file_type::Desktop: native = Platform::GetDesktopFolder(); break;
    default: SetLastError(MakeFileError(here, FileError::NotSupported)); return nullptr;
    }
    // Must be caught here: an empty name would otherwise go on to OpenDir as if it were a path.
    if (native.empty()) {
        // No home folder to put it in.
        SetLastError(MakeFileError(here, FileError::Open));
        return nullptr;
    }
    return OpenDir(NativeToWidePath(native).c_str());
}

// The identifier comes from outside and may name something that is gone, so the item is validated.
// For the items "a", "b" the iterator stands on "b" in the folder "a" of this one.
i_dir::iterator* win32_shell_dir::GetIterator(const file_identifier* id) {
    const auto* shellId = dynamic_cast<const shell_item_identifier*>(id);
    if (shellId == nullptr) {
        SetLastError(MakeFileError(TRACE_LOCATION_NAMED("win32_shell_dir::GetIterator"), FileError::Open));
        return nullptr;
    }
    // An identifier of several items stands for its last item in the folder of the others.
    const Bytes list = shellId->List();
    return AnswerIterator(shell_iterator::Single(ItemIdList::Concat(m_list, ItemIdList::Parent(list)),
                                                 ItemIdList::Last(list), true),
                          TRACE_LOCATION_NAMED("win32_shell_dir::GetIterator"), false);
}

i_dir::iterator* win32_shell_dir::GetIterator(const WChar* name) {
    Bytes relative;
    uint32_t windowsError = 0;
    // The null test comes first, so Parse does not see a null name. In that case windowsError is
    // still 0, hence the separate code in the error below.
    if (name == nullptr || !Parse(m_list, name, relative, windowsError) || ItemIdList::Count(relative) == 0) {
        SetLastError(SystemError(TRACE_LOCATION_NAMED("win32_shell_dir::GetIterator"), FileError::Open,
                                 name == nullptr ? Platform::kErrorInvalidParameter : windowsError));
        return nullptr;
    }
    // Not validated again, since Parse has just found the entry.
    return AnswerIterator(shell_iterator::Single(ItemIdList::Concat(m_list, ItemIdList::Parent(relative)),
                                                 ItemIdList::Last(relative), false),
                          TRACE_LOCATION_NAMED("win32_shell_dir::GetIterator"), false);
}

i_dir::iterator* win32_shell_dir::GetIterator() {
    return AnswerIterator(shell_iterator::Enumerate(m_list),
                          TRACE_LOCATION_NAMED("win32_shell_dir::GetIterator"), true);
}

// Shows this folder as an item of its parent, which is where its name, times and type come from.
// The top has no parent to show it in, so it stands on its own empty list.
i_dir::iterator* win32_shell_dir::GetSelfIterator() {
    if (ItemIdList::Count(m_list) == 0) {
        // The top's own (empty) item; the last error stays.
        return shell_iterator::Single(m_list, m_list, false);
    }
    return AnswerIterator(shell_iterator::Single(ItemIdList::Parent(m_list), ItemIdList::Last(m_list), false),
                          TRACE_LOCATION_NAMED("win32_shell_dir::GetSelfIterator"), false);
}

// Worked out once, from a list that does not change. A folder's path ends in "/", so "/home" gives
// "/home/" and the root "/"; OpenDir relies on this when it cuts the path off a target. An empty
// string marks a virtual folder. The pointer is good as long as this directory lives.
const WChar* win32_shell_dir::GetPath() {
    if (!m_pathKnown) {
        m_pathKnown = true;
        const Place place = PlaceOf(m_list);
        if (place.kind == Place::Folder)
            m_path = NativeToWidePath(place.native == "/" ? "/" : place.native + "/");
    }
    return m_path.c_str();
}

// Answers 0 for the same list, 1 when `other` lies inside this folder, and 2 for everything else,
// including a folder above this one and a directory of another class. Lists are compared, not
// paths, so one folder reached through two different volume items answers 2.
int win32_shell_dir::GetRelation(i_dir* other) {
    auto* shell = dynamic_cast<win32_shell_dir*>(other);
    if (shell == nullptr) return 2;
    const Bytes& theirs = shell->List();
    if (ItemIdList::IsEqual(m_list, theirs)) return 0;
    if (ItemIdList::Count(m_list) < ItemIdList::Count(theirs) && ItemIdList::IsPrefix(m_list, theirs))
        return 1;
    return 2;
}

// Orders item by item, first by kind and then by the name's characters with case counting, so "B"
// comes before "a". If one list begins with the other, the shorter comes first: "a" before "a",
// "b". A null or foreign identifier counts as empty and sorts ahead of the rest.
int win32_shell_dir::CompareNames(const file_identifier* a, const file_identifier* b) {
    std::vector<ItemIdList::Item> x, y;
    const auto* ia = dynamic_cast<const shell_item_identifier*>(a);
    const auto* ib = dynamic_cast<const shell_item_identifier*>(b);
    if (ia != nullptr) ItemIdList::Decode(ia->List(), x);
    if (ib != nullptr) ItemIdList::Decode(ib->List(), y);
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (x[i].kind != y[i].kind) return x[i].kind < y[i].kind ? -1 : 1;
        const int c = x[i].name.compare(y[i].name);
        if (c != 0) return c < 0 ? -1 : 1;
    }
    return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
}

// A failure shows as UnknownDrive and leaves this directory's last error as it was, unlike
// GetDriveSize, which reports it.
uint32_t win32_shell_dir::GetDriveType() {
    Common::Error ignored;
    std::unique_ptr<rio_dir> self(FileSystemDir(ignored));
    return self ? self->GetDriveType() : static_cast<uint32_t>(file_type::UnknownDrive);
}

void win32_shell_dir::GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available) {
    // Zeroed first, so the caller finds defined values when the folder cannot be opened.
    total = free = available = 0;
    Common::Error error;
    std::unique_ptr<rio_dir> self(FileSystemDir(error));
    if (!self) {
        SetLastError(std::move(error));
        return;
    }
    self->GetDriveSize(total, free, available);
    SetLastError(self->TakeError());
}

// The result belongs to this directory and must not be freed. Without a usable identifier the
// absolute form is this folder's own list, while the relative form has nothing to name and is
// null. With one, the pointer is good until the next such call.
void* win32_shell_dir::GetIDList(const file_identifier* id, bool relative) {
    const auto* shellId = dynamic_cast<const shell_item_identifier*>(id);
    if (id == nullptr || shellId == nullptr) return relative ? nullptr : m_list.data();
    m_scratch = relative ? shellId->List() : ItemIdList::Concat(m_list, shellId->List());
    return m_scratch.data();
}

// The caller must pass a properly terminated list, since no length comes with it. Splits it into
// its parent folder and its last item and answers both, owned by the caller, or two nulls. The
// last item is not checked for existence; only the parent has to be there.
std::pair<i_dir*, file_identifier*> win32_shell_dir::OpenParentOf(const void* absoluteIdList) {
    const Common::TraceLocation here = TRACE_LOCATION_NAMED("GetParentDir");
    // The list's own counts bound what is read.
    const size_t size = ItemIdList::Measure(absoluteIdList, static_cast<size_t>(-1) / 2);
    if (size == 0) {
        SetLastError(SystemError(here, FileError::Open, Platform::kErrorInvalidParameter));
        return {nullptr, nullptr};
    }
    const auto* p = static_cast<const uint8_t*>(absoluteIdList);
    const Bytes list(p, p + size);
    i_dir* parent = Bind(ItemIdList::Parent(list), here);
    if (parent == nullptr) return {nullptr, nullptr};
    file_identifier* last = new (std::nothrow) shell_item_identifier(ItemIdList::Last(list));
    if (last == nullptr) {
        // Both or neither: the parent is already open and would be lost if it were not deleted
        // here.
        delete parent;
        SetLastError(MakeFileError(here, FileError::OutOfMemory));
        return {nullptr, nullptr};
    }
    return {parent, last};
}

void win32_shell_dir::IOCTL(void* record) {
    // A record starts with its 32-bit code, which decides what type the rest is read as. A null
    // record reads as code 0.
    const uint32_t code = record ? *static_cast<const uint32_t*>(record) : 0;
    if (code == IoctlCode::GetSystemPath) {
        static_cast<ioctl_get_system_path*>(record)->path = GetPath();
        ClearLastError();
        return;
    }
    if (code == IoctlCode::SetCredentials) {
        // The file-system directory answers it; a virtual folder has none and does nothing.
        Common::Error ignored;
        std::unique_ptr<rio_dir> self(FileSystemDir(ignored));
        if (!self) return;
        self->IOCTL(record);
        SetLastError(self->TakeError());
        return;
    }
    SetLastError(MakeFileError(TRACE_LOCATION_NAMED("win32_shell_dir::IOCTL"), FileError::NotSupported));
}

// ---- change notification -------------------------------------------------------------------------

// Guards the entries, their pending folders and user counts, and the dispatching flag. It is
// never held while the change notifier is called, a folder is bound or a callback runs.
Platform::StdMutex g_shellLock;

// The changes of one callback object: its message number, the changed folders waiting for it or
// delivered and not yet acknowledged, and its users (registered directories and deliveries
// under way).
struct ShellEntry {
    // Set before the entry is listed, never changed.
    uint32_t Message = 0;
    // The entry holds one reference, taken when it is created, however many directories use it.
    notification_sink* Sink = nullptr;
    struct Folder {
        Bytes List;
        // A delivered folder stays in the list until RearmNotification removes it; while it is
        // there, further changes of the same folder are not queued.
        bool Delivered = false;
    };
    // Holds a folder at most once, since the sink looks for it before adding.
    std::vector<Folder> Pending GUARDED_BY(g_shellLock);
    int32_t Users GUARDED_BY(g_shellLock) = 0;
};

// The order is what lets EnableNotification find the lowest free number in one pass.
std::vector<ShellEntry*> g_entries GUARDED_BY(g_shellLock); // sorted by message number
// True while one thread is in the loop of Deliver, also during callbacks, when the lock is free.
bool g_dispatching GUARDED_BY(g_shellLock) = false;

// Drops one user of `entry`; the last frees it. Answers the sink to release once the lock is left
// (or null).
notification_sink* DropUser(ShellEntry* entry) REQUIRES(g_shellLock) {
    // After the last user the entry is deleted, so the caller must not touch its pointer again.
    // The sink is answered rather than released here because Release may run the callback object's
    // own code, which must not happen under the lock.
    if (--entry->Users > 0) return nullptr;
    g_entries.erase(std::remove(g_entries.begin(), g_entries.end(), entry), g_entries.end());
    notification_sink* sink = entry->Sink;
    delete entry;
    return sink;
}

// Hands every undelivered folder to its callback, one at a time, until none is left.
void Deliver() {
    Platform::StdMutexLock lock(g_shellLock);
    // Also covers a callback that causes a new change on the same thread: the folder is queued and
    // the outer loop finds it, so callbacks are not nested.
    if (g_dispatching) return; // the delivering thread picks the new folder up
    g_dispatching = true;
    for (;;) {
        ShellEntry* entry = nullptr;
        Bytes folder;
        for (ShellEntry* e : g_entries) {
            for (ShellEntry::Folder& p : e->Pending) {
                if (!p.Delivered) {
                    // Marked before the lock is left, or the next round would choose the same
                    // folder again.
                    p.Delivered = true;
                    // A copy, because the list of pending folders can grow or shrink once the lock
                    // is released.
                    folder = p.List;
                    entry = e;
                    break;
                }
            }
            if (entry != nullptr) break;
        }
        if (entry == nullptr) break;
        // Keeps the entry and its sink alive while the lock is released, even if the callback's
        // last registered directory is deleted meanwhile.
        ++entry->Users;
        notification_sink* sink = entry->Sink;
        lock.Unlock();
        // The folder may have vanished since it was queued, so it is checked again, outside the
        // lock because this reads the disk.
        const Place place = PlaceOf(folder);
        uint32_t ignored = 0;
        if (place.kind != Place::Invalid &&
            (place.kind != Place::Folder || IsFolder(place.native, ignored))) {
            // The temporary directory carries the entry: acknowledging through it works, and
            // deleting it drops the user taken above.
            if (auto* changed = new (std::nothrow) win32_shell_dir(folder, entry)) {
                // Runs without the lock, so the callback may register, acknowledge or delete
                // directories. It must not keep `changed`, which is deleted as soon as it returns.
                sink->OnChange(changed);
                // Has to come before the lock is taken again: the destructor takes the same lock
                // to drop its user.
                delete changed;
                lock.Lock();
                continue;
            }
        }
        // Not delivered; it stays marked as delivered.
        lock.Lock();
        if (notification_sink* last = DropUser(entry)) {
            lock.Unlock();
            last->Release();
            lock.Lock();
        }
    }
    // Cleared under the same hold of the lock in which the search found nothing. A folder queued
    // after that finds the flag false and starts its own delivery, so none is left lying between
    // the two.
    g_dispatching = false;
}

// The change notifier's sink of one registered folder: queues the folder for the callback
// object of `message` and delivers.
class shell_change_sink final : public notification_sink {
public:
    // Keeps the number instead of a pointer to the entry, because the entry can be freed while a
    // change is still being reported. OnChange then finds no entry of that number and drops the
    // change.
    explicit shell_change_sink(uint32_t message) : m_message(message) {}

    void OnChange(i_dir* changed) override {
        auto* shell = dynamic_cast<win32_shell_dir*>(changed);
        if (shell == nullptr) return;
        // The registration watches on: a folder already waiting is not queued again.
        RearmDirNotification(shell->GetNotificationCookie());
        Bytes folder;
        if (!ChangedFolder(kShellUpdateDir, shell->List(), folder)) return;
        {
            Platform::StdMutexLock lock(g_shellLock);
            auto at = std::find_if(g_entries.begin(), g_entries.end(),
                                   [&](const ShellEntry* e) { return e->Message == m_message; });
            if (at == g_entries.end()) return;
            auto& pending = (*at)->Pending;
            // Matches folders still waiting as well as those delivered but not acknowledged. A
            // hundred changes in one folder thus lead to a single callback until it is
            // acknowledged.
            if (std::any_of(pending.begin(), pending.end(), [&](const ShellEntry::Folder& p) {
                    return ItemIdList::IsEqual(p.List, folder);
                })) {
                return;
            }
            pending.push_back({folder, false});
        }
        // Called after the block above has released the lock, which Deliver takes itself.
        Deliver();
    }

private:
    const uint32_t m_message;
};

// Ends the present registration first and then, for a non-null sink, makes a new one. Passing the
// sink already in use changes nothing. If the new registration fails, the old one is not restored
// and the directory is left unregistered.
void win32_shell_dir::EnableNotification(notification_sink* sink) {
    const Common::TraceLocation here = TRACE_LOCATION_NAMED("win32_shell_dir::EnableNotification");
    notification_sink* release = nullptr;
    if (m_entry != nullptr) {
        Platform::StdMutexLock lock(g_shellLock);
        if (m_entry->Sink == sink) {
            ClearLastError();
            return;
        }
        release = DropUser(m_entry);
        m_entry = nullptr;
    }
    if (release != nullptr) release->Release();
    // A cookie of -1 as handle with no registrant and no sink ends the registration. It is done
    // after the lock is left, as is the release above.
    if (m_cookie != 0) m_cookie = RegisterDirNotification(m_cookie, -1, nullptr, nullptr);
    if (sink == nullptr) {
        ClearLastError();
        return;
    }
    uint32_t message = 0;
    {
        Platform::StdMutexLock lock(g_shellLock);
        // Directories with the same sink share one entry and so one message number and one list of
        // pending folders.
        auto at = std::find_if(g_entries.begin(), g_entries.end(),
                               [&](const ShellEntry* e) { return e->Sink == sink; });
        if (at == g_entries.end()) {
            // The lowest free number from 1024 up.
            uint32_t free = kShellFirstMessage;
            // Walks while the numbers have no gap. With 1024, 1025 and 1027 taken it stops at the
            // entry 1027 with `free` at 1026; inserting there keeps the table sorted.
            at = g_entries.begin();
            while (at != g_entries.end() && (*at)->Message == free) {
                ++free;
                ++at;
            }
            auto* entry = new (std::nothrow) ShellEntry;
            if (entry == nullptr) {
                SetLastError(MakeFileError(here, FileError::OutOfMemory));
                return;
            }
            entry->Message = free;
            entry->Sink = sink;
            sink->AddRef();
            at = g_entries.insert(at, entry);
        }
        m_entry = *at;
        ++m_entry->Users;
        // Copied while the lock is held, for use in the sink after it is left.
        message = m_entry->Message;
    }
    // The folder's watch: its entries for a file-system folder, the mount table for the computer.
    // The top holds only the computer, which never changes: it needs no watch.
    const Place place = PlaceOf(m_list);
    // The user stays counted although there is no watch, so a later call with the same sink is
    // recognized and the destructor gives the user back.
    if (place.kind == Place::Top) {
        ClearLastError();
        return;
    }
    const int handle = place.kind == Place::Computer ? Platform::OpenMountChangeWatch()
                       : place.kind == Place::Folder ? Platform::OpenDirChangeWatch(place.native)
                                                     : -1;
    // Read at once, before the allocation and the calls below can change the platform's last
    // error.
    const uint32_t windowsError = handle < 0 ? Platform::GetLastError() : 0;
    auto* changeSink = handle < 0 ? nullptr : new (std::nothrow) shell_change_sink(message);
    if (changeSink != nullptr) {
        m_cookie = RegisterDirNotification(0, handle, this, changeSink);
        // Gives up the creator's reference whether or not the registration worked.
        changeSink->Release();
    } else {
        // Reached when the watch could not be opened or there was no memory for the sink. A handle
        // that was passed to RegisterDirNotification is not closed here.
        Platform::CloseDescriptor(handle);
    }
    if (m_cookie != 0) {
        ClearLastError();
        return;
    }
    {
        Platform::StdMutexLock lock(g_shellLock);
        // Takes back the user counted above. If it was the first one, the entry just made is freed
        // again and its number becomes available.
        release = DropUser(m_entry);
        m_entry = nullptr;
    }
    if (release != nullptr) release->Release();
    SetLastError(windowsError != 0 ? SystemError(here, FileError::Open, windowsError)
                                   : MakeFileError(here, FileError::Open));
}

// Acknowledges the delivered change of this folder; it works through the registered directory or
// the temporary one, since the folder is found by its list. Acknowledge before reading the folder
// again: a change that arrives earlier is dropped as already pending.
void win32_shell_dir::RearmNotification() {
    if (m_entry == nullptr) return;
    Platform::StdMutexLock lock(g_shellLock);
    auto& pending = m_entry->Pending;
    auto at = std::find_if(pending.begin(), pending.end(),
                           [&](const ShellEntry::Folder& p) { return ItemIdList::IsEqual(p.List, m_list); });
    // A folder queued but not yet delivered is left in place, so its callback still comes.
    if (at != pending.end() && at->Delivered) pending.erase(at);
}

} // namespace

// Answers which folder has to be read again after `event`. In the first group the list names an
// item, so its parent has changed; in the second the list itself is answered. For other events the
// answer is false and `folder` is not touched.
bool ChangedFolder(uint32_t event, const Bytes& list, Bytes& folder) {
    switch (event) {
    case kShellRenameItem:
    case kShellCreate:
    case kShellMakeDir:
    case kShellRemoveDir:
    case kShellDriveAdd:
    case kShellUpdateItem:
    case kShellDriveAddGui:
    case kShellRenameFolder: folder = ItemIdList::Parent(list); return true;
    case kShellDelete:
    case kShellMediaInserted:
    case kShellMediaRemoved:
    case kShellDriveRemoved:
    // A list of fewer than two bytes has no room even for its terminator and is taken as the top.
    case kShellUpdateDir: folder = list.size() >= 2 ? list : ItemIdList::Empty(); return true;
    default: return false;
    }
}

// A copy made under the lock, in ascending order; entries may come and go as soon as it is
// returned.
std::vector<uint32_t> GetShellNotificationMessages() {
    Platform::StdMutexLock lock(g_shellLock);
    std::vector<uint32_t> messages;
    for (const ShellEntry* e : g_entries) messages.push_back(e->Message);
    return messages;
}

// Starts at the top without touching the disk. Null when memory runs out.
std::unique_ptr<i_dir> CreateShellDir() {
    return std::unique_ptr<i_dir>(new (std::nothrow) win32_shell_dir(ItemIdList::Empty()));
}
