// The registry stand-in: keys are folders, values are files (see registry_store.h).
//
// Every operation walks from the key's folder descriptor with openat() and O_NOFOLLOW, one name
// at a time, so neither a crafted key path nor a link planted in the store leads out of it.
#include "platform/registry_store.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <memory>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

#include "platform/last_error.h"
#include "platform/scoped_fd.h"
#include "platform/std_mutex.h"

namespace Platform {
namespace {

constexpr char kDefaultRoot[] = "/etc/kestrin/registry";
constexpr char kRootVariable[] = "KESTRIN_REGISTRY_ROOT";
constexpr size_t kMaxKeyNameUnits = 255;    // UTF-16 units of one key name
constexpr size_t kMaxFolderName = NAME_MAX; // bytes of a key's folder name (escapes included)
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
// A key every user may read, and its values.
constexpr mode_t kSharedFolderMode = 0755;
constexpr mode_t kSharedFileMode = 0644;

// errno of a store operation as a Windows code: anything missing on the way is "not found".
uint32_t StoreError(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP: return kErrorFileNotFound;
    case EROFS: return kErrorAccessDenied;
    default: return ErrnoToWindows(err);
    }
}

// ---- names -------------------------------------------------------------------------------------

// Decodes one UTF-8 sequence at `i`; a byte that starts no valid sequence decodes as itself
// shifted into the low surrogates (it then compares only with the same byte). Answers the number
// of bytes used and whether the sequence was valid.
char32_t DecodeUtf8(std::string_view s, size_t i, size_t* used, bool* valid) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    *used = 1;
    *valid = true;
    if (b0 < 0x80) return b0;
    size_t n = 0;
    char32_t cp = 0, min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        n = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        *valid = false;
        return 0xDC00 + b0;
    }
    if (i + n >= s.size()) {
        *valid = false;
        return 0xDC00 + b0;
    }
    for (size_t k = 1; k <= n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            *valid = false;
            return 0xDC00 + b0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        *valid = false;
        return 0xDC00 + b0;
    }
    *used = n + 1;
    return cp;
}

locale_t FoldLocale() {
    static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

// The upper-cased code points of a name: the form names are compared and sorted by.
std::u32string Fold(std::string_view name) {
    std::u32string out;
    out.reserve(name.size());
    const locale_t loc = FoldLocale();
    for (size_t i = 0; i < name.size();) {
        size_t used = 0;
        bool valid = false;
        char32_t cp = DecodeUtf8(name, i, &used, &valid);
        if (valid) {
            if (loc)
                cp = static_cast<char32_t>(::towupper_l(static_cast<wint_t>(cp), loc));
            else if (cp >= 'a' && cp <= 'z')
                cp -= 'a' - 'A';
        }
        out.push_back(cp);
        i += used;
    }
    return out;
}

std::string EncodeKeyName(std::string_view name);

// Checks one key name of a path: not empty, ".", "..", no '/' or NUL, valid UTF-8, at most 255
// UTF-16 units, and a folder name (UTF-8 with its "%XX" escapes) the file system can hold. A name
// that is too long either way is refused alike, so no create, open or delete reaches the file
// system with a name it would refuse.
uint32_t CheckKeyName(std::string_view name) {
    if (name.empty()) return kErrorBadPathname;
    if (name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return kErrorInvalidName;
    size_t units = 0;
    for (size_t i = 0; i < name.size();) {
        size_t used = 0;
        bool valid = false;
        const char32_t cp = DecodeUtf8(name, i, &used, &valid);
        if (!valid) return kErrorInvalidName;
        units += cp >= 0x10000 ? 2 : 1;
        i += used;
    }
    if (units > kMaxKeyNameUnits) return kErrorInvalidParameter;
    return EncodeKeyName(name).size() > kMaxFolderName ? kErrorInvalidParameter : kErrorSuccess;
}

uint32_t CheckValueName(std::string_view name) {
    return name.find('\0') == std::string_view::npos ? kErrorSuccess : kErrorInvalidParameter;
}

// Splits a key path at backslashes. One trailing backslash is allowed; any other empty name is
// refused.
uint32_t SplitPath(std::string_view path, std::vector<std::string_view>* names) {
    names->clear();
    if (path.empty()) return kErrorSuccess;
    if (path.back() == '\\') path.remove_suffix(1);
    size_t start = 0;
    while (true) {
        const size_t end = path.find('\\', start);
        const std::string_view name =
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (const uint32_t err = CheckKeyName(name)) return err;
        names->push_back(name);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return kErrorSuccess;
}

void AppendEscaped(std::string* out, unsigned char c) {
    static const char kHex[] = "0123456789ABCDEF";
    out->push_back('%');
    out->push_back(kHex[c >> 4]);
    out->push_back(kHex[c & 15]);
}

std::string EncodeKeyName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '%' || (i == 0 && (c == '#' || c == '.')))
            AppendEscaped(&out, static_cast<unsigned char>(c));
        else
            out.push_back(c);
    }
    return out;
}

std::string EncodeValueName(std::string_view name) {
    std::string out = "#";
    out.reserve(name.size() + 1);
    for (const char c : name) {
        if (c == '%' || c == '/')
            AppendEscaped(&out, static_cast<unsigned char>(c));
        else
            out.push_back(c);
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string DecodeName(std::string_view disk) {
    std::string out;
    out.reserve(disk.size());
    for (size_t i = 0; i < disk.size(); ++i) {
        if (disk[i] == '%' && i + 2 < disk.size()) {
            const int hi = HexDigit(disk[i + 1]), lo = HexDigit(disk[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(disk[i]);
    }
    return out;
}

// ---- folders -----------------------------------------------------------------------------------

enum class Kind { Key, Value };

struct Entry {
    std::string disk; // the name in the folder
    std::string name; // the key or value name
    std::u32string folded;
};

bool IsKind(int dirfd, const struct dirent* d, Kind kind) {
    unsigned char type = d->d_type;
    if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dirfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    return kind == Kind::Key ? type == DT_DIR : type == DT_REG;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// A listing of the folder behind a (path-only) descriptor.
uint32_t OpenListing(int folder, DirPtr* out) {
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return StoreError(errno);
    ScopedFd owned(fd);
    DIR* dir = ::fdopendir(fd);
    if (!dir) return StoreError(errno);
    owned.Release(); // the listing owns it now
    out->reset(dir);
    return kErrorSuccess;
}

// The keys or the values of a folder, in enumeration order.
uint32_t ListEntries(int dirfd, Kind kind, std::vector<Entry>* entries) {
    entries->clear();
    DirPtr listing;
    if (const uint32_t err = OpenListing(dirfd, &listing)) return err;
    DIR* dir = listing.get();
    while (true) {
        errno = 0;
        const struct dirent* d = ::readdir(dir);
        if (!d) {
            if (errno != 0) return StoreError(errno);
            break;
        }
        const std::string_view disk = d->d_name;
        if (disk.empty() || disk[0] == '.') continue; // ".", ".." and unfinished writes
        if ((disk[0] == '#') != (kind == Kind::Value)) continue;
        if (!IsKind(::dirfd(dir), d, kind)) continue;
        Entry e;
        e.disk = std::string(disk);
        e.name = DecodeName(kind == Kind::Value ? disk.substr(1) : disk);
        e.folded = Fold(e.name);
        entries->push_back(std::move(e));
    }
    std::sort(entries->begin(), entries->end(), [](const Entry& a, const Entry& b) {
        return a.folded != b.folded ? a.folded < b.folded : a.name < b.name;
    });
    return kErrorSuccess;
}

// Finds the entry of `name` in a folder without regard to case; answers its name in the folder.
uint32_t FindEntry(int dirfd, std::string_view name, Kind kind, std::string* disk) {
    const std::string exact = kind == Kind::Key ? EncodeKeyName(name) : EncodeValueName(name);
    struct stat st;
    if (::fstatat(dirfd, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (kind == Kind::Key ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) {
        *disk = exact;
        return kErrorSuccess;
    }
    std::vector<Entry> entries;
    if (const uint32_t err = ListEntries(dirfd, kind, &entries)) return err;
    const std::u32string folded = Fold(name);
    for (auto& e : entries) {
        if (e.folded == folded) {
            *disk = std::move(e.disk);
            return kErrorSuccess;
        }
    }
    return kErrorFileNotFound;
}

uint32_t OpenFolder(int dirfd, const std::string& disk, ScopedFd* out) {
    const int fd = ::openat(dirfd, disk.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return StoreError(errno);
    *out = ScopedFd(fd);
    return kErrorSuccess;
}

// Makes a folder and its missing parents; the path itself may pass through links (it is the
// administrator's choice of root).
uint32_t MakeFolders(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        const std::string prefix = path.substr(0, pos);
        if (::mkdir(prefix.c_str(), kFolderMode) != 0 && errno != EEXIST) return StoreError(errno);
    }
    return kErrorSuccess;
}

// ---- handles -----------------------------------------------------------------------------------

struct KeyRecord {
    ScopedFd folder; // O_PATH descriptor of the key's folder
    uint32_t access; // granted access mask
};

class HandleTable {
public:
    HKEY Add(std::shared_ptr<KeyRecord> record) {
        StdMutexLock lock(m_mutex);
        const uintptr_t id = m_next;
        m_next += 4;
        m_records.emplace(id, std::move(record));
        return HKEY{id};
    }
    std::shared_ptr<KeyRecord> Find(HKEY key) {
        StdMutexLock lock(m_mutex);
        const auto it = m_records.find(static_cast<uintptr_t>(key));
        return it == m_records.end() ? nullptr : it->second;
    }
    bool Remove(HKEY key) {
        std::shared_ptr<KeyRecord> gone; // closed outside the lock
        StdMutexLock lock(m_mutex);
        const auto it = m_records.find(static_cast<uintptr_t>(key));
        if (it == m_records.end()) return false;
        gone = std::move(it->second);
        m_records.erase(it);
        return true;
    }

private:
    StdMutex m_mutex;
    uintptr_t m_next GUARDED_BY(m_mutex) = 0x100;
    std::unordered_map<uintptr_t, std::shared_ptr<KeyRecord>> m_records GUARDED_BY(m_mutex);
};

HandleTable& Handles() {
    static HandleTable* table = new HandleTable; // outlives every static user
    return *table;
}

const char* HiveFolder(HKEY key) {
    if (key == HKEY_LOCAL_MACHINE) return "HKLM";
    if (key == HKEY_CURRENT_USER) return "HKCU";
    if (key == HKEY_CLASSES_ROOT) return "HKCR";
    if (key == HKEY_USERS) return "HKU";
    if (key == HKEY_CURRENT_CONFIG) return "HKCC";
    return nullptr;
}

constexpr uint32_t kReadRights = KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | READ_CONTROL;
constexpr uint32_t kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | WRITE_DAC | WRITE_OWNER;
constexpr uint32_t kAllRights = KEY_ALL_ACCESS | WRITE_DAC | WRITE_OWNER;

uint32_t MapGeneric(uint32_t sam) {
    uint32_t out = sam & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_ALL | KEY_WOW64_32KEY | KEY_WOW64_64KEY);
    if (sam & GENERIC_READ) out |= KEY_READ;
    if (sam & GENERIC_WRITE) out |= KEY_WRITE;
    if (sam & GENERIC_ALL) out |= KEY_ALL_ACCESS;
    return out;
}

bool Allowed(int fd, int mode) { return ::faccessat(fd, ".", mode, AT_EACCESS) == 0; }

// The access granted on a key folder for a requested mask, or ERROR_ACCESS_DENIED.
uint32_t GrantAccess(int fd, uint32_t sam, uint32_t* granted) {
    uint32_t want = MapGeneric(sam);
    if (want & MAXIMUM_ALLOWED) {
        want &= ~MAXIMUM_ALLOWED;
        uint32_t most = DELETE;
        if (Allowed(fd, R_OK | X_OK)) most |= kReadRights;
        if (Allowed(fd, W_OK | X_OK)) most |= kWriteRights;
        if ((want & most) != want) return kErrorAccessDenied;
        *granted = most;
        return kErrorSuccess;
    }
    if ((want & kReadRights) && !Allowed(fd, R_OK | X_OK)) return kErrorAccessDenied;
    if ((want & kWriteRights) && !Allowed(fd, W_OK | X_OK)) return kErrorAccessDenied;
    *granted = want;
    return kErrorSuccess;
}

// Where an operation starts: the folder of an open key, or of a hive in a view.
struct Start {
    std::shared_ptr<KeyRecord> record; // keeps an open key's folder alive
    ScopedFd hive;                     // the hive folder of a predefined root
    uint32_t access = 0;
    int Folder() const { return record ? record->folder.Get() : hive.Get(); }
};

uint32_t OpenStart(HKEY key, uint32_t sam, bool create, Start* out) {
    if (const char* hive = HiveFolder(key)) {
        const std::string root = RegistryRoot();
        std::string name = hive;
        if (sam & KEY_WOW64_32KEY) name += "-32";
        if (create) {
            if (const uint32_t err = MakeFolders(root + "/" + name)) return err;
        }
        ScopedFd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!rootFd.Valid()) return StoreError(errno);
        if (const uint32_t err = OpenFolder(rootFd.Get(), name, &out->hive)) return err;
        out->access = kAllRights;
        return kErrorSuccess;
    }
    out->record = Handles().Find(key);
    if (!out->record) return kErrorInvalidHandle;
    struct stat st;
    if (::fstat(out->record->folder.Get(), &st) != 0) return StoreError(errno);
    if (st.st_nlink == 0) return kErrorKeyDeleted;
    out->access = out->record->access;
    return kErrorSuccess;
}

// Walks the names from `start`, creating the missing ones when asked; `created` tells whether the
// last one was made.
uint32_t Walk(int start, const std::vector<std::string_view>& names, bool create, ScopedFd* out,
              bool* created, KeyReaders readers = KeyReaders::Owner) {
    *created = false;
    ScopedFd current(::openat(start, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current.Valid()) return StoreError(errno);
    for (const std::string_view name : names) {
        std::string disk;
        uint32_t err = FindEntry(current.Get(), name, Kind::Key, &disk);
        *created = false;
        if (err == kErrorFileNotFound && create) {
            disk = EncodeKeyName(name);
            if (::mkdirat(current.Get(), disk.c_str(), kFolderMode) == 0) {
                *created = true;
                err = kErrorSuccess;
                // Opened to every reader only once made, whatever the process's umask.
                if (readers == KeyReaders::Everyone &&
                    ::fchmodat(current.Get(), disk.c_str(), kSharedFolderMode, AT_SYMLINK_NOFOLLOW) != 0)
                    err = StoreError(errno);
            } else if (errno == EEXIST) {
                // Made meanwhile by another writer (perhaps in another case), or an entry that is
                // no key stands there.
                err = FindEntry(current.Get(), name, Kind::Key, &disk);
                if (err == kErrorFileNotFound) err = kErrorAccessDenied;
            } else {
                err = StoreError(errno);
            }
        }
        if (err) return err;
        ScopedFd next;
        if ((err = OpenFolder(current.Get(), disk, &next))) return err;
        current = std::move(next);
    }
    *out = std::move(current);
    return kErrorSuccess;
}

uint32_t OpenOrCreate(HKEY key, std::string_view subkey, uint32_t sam, bool create, HKEY* result,
                      uint32_t* disposition, KeyReaders readers = KeyReaders::Owner) {
    if (!result) return kErrorInvalidParameter;
    std::vector<std::string_view> names;
    if (const uint32_t err = SplitPath(subkey, &names)) return err;
    Start start;
    if (const uint32_t err = OpenStart(key, sam, create, &start)) return err;
    if (create && !(start.access & KEY_CREATE_SUB_KEY) && !names.empty()) {
        // An open key needs the right to create below it only when something is missing.
        ScopedFd probe;
        bool created = false;
        if (Walk(start.Folder(), names, false, &probe, &created) != kErrorSuccess) return kErrorAccessDenied;
    }
    auto record = std::make_shared<KeyRecord>();
    bool created = false;
    if (const uint32_t err = Walk(start.Folder(), names, create, &record->folder, &created, readers))
        return err;
    if (const uint32_t err = GrantAccess(record->folder.Get(), sam, &record->access)) return err;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = Handles().Add(std::move(record));
    return kErrorSuccess;
}

// Finds the key `subkey` (not empty) below `key`: the folder holding it, its name there and its
// own folder.
uint32_t OpenNamedKey(HKEY key, std::string_view subkey, uint32_t sam, ScopedFd* parent, std::string* disk,
                      ScopedFd* folder) {
    std::vector<std::string_view> names;
    if (const uint32_t err = SplitPath(subkey, &names)) return err;
    if (names.empty()) return kErrorInvalidParameter;
    Start start;
    if (const uint32_t err = OpenStart(key, sam, false, &start)) return err;
    const std::string_view last = names.back();
    names.pop_back();
    bool created = false;
    if (const uint32_t err = Walk(start.Folder(), names, false, parent, &created)) return err;
    if (const uint32_t err = FindEntry(parent->Get(), last, Kind::Key, disk)) return err;
    return OpenFolder(parent->Get(), *disk, folder);
}

// ---- values ------------------------------------------------------------------------------------

uint32_t ReadAll(int fd, size_t size, std::vector<uint8_t>* out) {
    out->resize(size);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out->data() + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return StoreError(errno);
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    if (done != size) return kErrorBadDb; // changed while read
    return kErrorSuccess;
}

uint32_t ReadValueFile(int dirfd, const std::string& disk, uint32_t* type, std::vector<uint8_t>* data) {
    ScopedFd fd(::openat(dirfd, disk.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) return StoreError(errno);
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0) return StoreError(errno);
    if (!S_ISREG(st.st_mode) || st.st_size < 4 || static_cast<uint64_t>(st.st_size) - 4 > kRegMaxValueSize)
        return kErrorBadDb;
    std::vector<uint8_t> bytes;
    if (const uint32_t err = ReadAll(fd.Get(), static_cast<size_t>(st.st_size), &bytes)) return err;
    if (type)
        *type = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                uint32_t{bytes[3]} << 24;
    if (data) data->assign(bytes.begin() + 4, bytes.end());
    return kErrorSuccess;
}

uint32_t WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return StoreError(errno);
        data += n;
        size -= static_cast<size_t>(n);
    }
    return kErrorSuccess;
}

std::string TemporaryName() {
    static std::atomic<uint64_t> counter{0};
    const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
    char buf[64];
    std::snprintf(buf, sizeof buf, ".tmp-%d-%llx-%llx", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(n),
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&n)));
    return buf;
}

// Writes a value file through a temporary in the same folder and a rename.
uint32_t WriteValueFile(int dirfd, const std::string& disk, uint32_t type, const void* data, size_t size) {
    // A value may be read by whoever may read its key.
    struct stat folder;
    if (::fstat(dirfd, &folder) != 0) return StoreError(errno);
    const bool shared = (folder.st_mode & S_IROTH) != 0;
    std::string temp;
    ScopedFd fd;
    for (int attempt = 0; attempt < 16 && !fd.Valid(); ++attempt) {
        temp = TemporaryName();
        fd = ScopedFd(
            ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
        if (!fd.Valid() && errno != EEXIST) return StoreError(errno);
    }
    if (!fd.Valid()) return kErrorCantWrite;
    if (shared && ::fchmod(fd.Get(), kSharedFileMode) != 0) {
        const uint32_t err = StoreError(errno);
        fd.Reset();
        ::unlinkat(dirfd, temp.c_str(), 0);
        return err;
    }
    const uint8_t header[4] = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8),
                               static_cast<uint8_t>(type >> 16), static_cast<uint8_t>(type >> 24)};
    uint32_t err = WriteAll(fd.Get(), header, sizeof header);
    if (!err && size) err = WriteAll(fd.Get(), static_cast<const uint8_t*>(data), size);
    if (!err && ::fsync(fd.Get()) != 0) err = StoreError(errno);
    fd.Reset();
    if (!err && ::renameat(dirfd, temp.c_str(), dirfd, disk.c_str()) != 0) err = StoreError(errno);
    if (err) ::unlinkat(dirfd, temp.c_str(), 0);
    return err;
}

// Empties a key folder of its values (and of anything else that is no key); answers
// ERROR_ACCESS_DENIED when a subkey is left.
uint32_t ClearKeyFolder(int folder) {
    DirPtr listing;
    if (const uint32_t err = OpenListing(folder, &listing)) return err;
    DIR* dir = listing.get();
    uint32_t result = kErrorSuccess;
    while (const struct dirent* d = ::readdir(dir)) {
        const std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            result = kErrorAccessDenied; // a subkey (or a folder that is none) is still there
            break;
        }
        if (::unlinkat(::dirfd(dir), d->d_name, 0) != 0 && errno != ENOENT) {
            result = StoreError(errno);
            break;
        }
    }
    return result;
}

} // namespace

std::string RegistryRoot() {
    const char* value = ::secure_getenv(kRootVariable);
    return value && *value ? std::string(value) : std::string(kDefaultRoot);
}

uint32_t RegOpenKey(HKEY key, std::string_view subkey, uint32_t /*options*/, uint32_t sam, HKEY* result) {
    return OpenOrCreate(key, subkey, sam, false, result, nullptr);
}

uint32_t RegCreateKey(HKEY key, std::string_view subkey, uint32_t /*options*/, uint32_t sam, HKEY* result,
                      uint32_t* disposition, KeyReaders readers) {
    return OpenOrCreate(key, subkey, sam, true, result, disposition, readers);
}

uint32_t RegCloseKey(HKEY key) {
    if (HiveFolder(key)) return kErrorSuccess;
    return Handles().Remove(key) ? kErrorSuccess : kErrorInvalidHandle;
}

uint32_t RegEnumKey(HKEY key, uint32_t index, std::string* name, int64_t* lastWrite) {
    if (!name) return kErrorInvalidParameter;
    Start start;
    if (const uint32_t err = OpenStart(key, 0, false, &start)) return err;
    if (!(start.access & KEY_ENUMERATE_SUB_KEYS)) return kErrorAccessDenied;
    std::vector<Entry> entries;
    if (const uint32_t err = ListEntries(start.Folder(), Kind::Key, &entries)) return err;
    if (index >= entries.size()) return kErrorNoMoreItems;
    if (lastWrite) {
        struct stat st;
        if (::fstatat(start.Folder(), entries[index].disk.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return StoreError(errno);
        *lastWrite = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    }
    *name = std::move(entries[index].name);
    return kErrorSuccess;
}

uint32_t RegEnumValue(HKEY key, uint32_t index, std::string* name, uint32_t* type,
                      std::vector<uint8_t>* data) {
    if (!name) return kErrorInvalidParameter;
    Start start;
    if (const uint32_t err = OpenStart(key, 0, false, &start)) return err;
    if (!(start.access & KEY_QUERY_VALUE)) return kErrorAccessDenied;
    std::vector<Entry> entries;
    if (const uint32_t err = ListEntries(start.Folder(), Kind::Value, &entries)) return err;
    if (index >= entries.size()) return kErrorNoMoreItems;
    if (type || data) {
        if (const uint32_t err = ReadValueFile(start.Folder(), entries[index].disk, type, data)) return err;
    }
    *name = std::move(entries[index].name);
    return kErrorSuccess;
}

uint32_t RegQueryInfoKey(HKEY key, uint32_t* subkeys, uint32_t* values) {
    Start start;
    if (const uint32_t err = OpenStart(key, 0, false, &start)) return err;
    if (!(start.access & KEY_QUERY_VALUE)) return kErrorAccessDenied;
    std::vector<Entry> entries;
    if (subkeys) {
        if (const uint32_t err = ListEntries(start.Folder(), Kind::Key, &entries)) return err;
        *subkeys = static_cast<uint32_t>(entries.size());
    }
    if (values) {
        if (const uint32_t err = ListEntries(start.Folder(), Kind::Value, &entries)) return err;
        *values = static_cast<uint32_t>(entries.size());
    }
    return kErrorSuccess;
}

uint32_t RegQueryValue(HKEY key, std::string_view name, uint32_t* type, std::vector<uint8_t>* data) {
    if (const uint32_t err = CheckValueName(name)) return err;
    Start start;
    if (const uint32_t err = OpenStart(key, 0, false, &start)) return err;
    if (!(start.access & KEY_QUERY_VALUE)) return kErrorAccessDenied;
    std::string disk;
    if (const uint32_t err = FindEntry(start.Folder(), name, Kind::Value, &disk)) return err;
    return ReadValueFile(start.Folder(), disk, type, data);
}

uint32_t RegSetValue(HKEY key, std::string_view name, uint32_t type, const void* data, size_t size) {
    if (const uint32_t err = CheckValueName(name)) return err;
    if ((size && !data) || size > kRegMaxValueSize) return kErrorInvalidParameter;
    Start start;
    if (const uint32_t err = OpenStart(key, 0, false, &start)) return err;
    if (!(start.access & KEY_SET_VALUE)) return kErrorAccessDenied;
    std::string disk;
    const uint32_t found = FindEntry(start.Folder(), name, Kind::Value, &disk);
    if (found == kErrorFileNotFound)
        disk = EncodeValueName(name);
    else if (found)
        return found;
    return WriteValueFile(start.Folder(), disk, type, data, size);
}

uint32_t RegDeleteValue(HKEY key, std::string_view name) {
    if (const uint32_t err = CheckValueName(name)) return err;
    Start start;
    if (const uint32_t err = OpenStart(key, 0, false, &start)) return err;
    if (!(start.access & KEY_SET_VALUE)) return kErrorAccessDenied;
    std::string disk;
    if (const uint32_t err = FindEntry(start.Folder(), name, Kind::Value, &disk)) return err;
    if (::unlinkat(start.Folder(), disk.c_str(), 0) != 0) return StoreError(errno);
    return kErrorSuccess;
}

uint32_t RegDeleteKey(HKEY key, std::string_view subkey, uint32_t sam) {
    ScopedFd parent, folder;
    std::string disk;
    if (const uint32_t err = OpenNamedKey(key, subkey, sam, &parent, &disk, &folder)) return err;
    std::vector<Entry> subkeys;
    if (const uint32_t err = ListEntries(folder.Get(), Kind::Key, &subkeys)) return err;
    if (!subkeys.empty()) return kErrorAccessDenied;
    // Refuse before any value is gone when the key could not be removed afterwards.
    if (!Allowed(parent.Get(), W_OK | X_OK)) return kErrorAccessDenied;
    if (const uint32_t err = ClearKeyFolder(folder.Get())) return err;
    if (::unlinkat(parent.Get(), disk.c_str(), AT_REMOVEDIR) != 0) {
        return errno == ENOTEMPTY || errno == EEXIST ? kErrorAccessDenied : StoreError(errno);
    }
    return kErrorSuccess;
}

uint32_t RegGrantOwnerAccess(HKEY key, std::string_view subkey, uint32_t sam) {
    ScopedFd parent, folder;
    std::string disk;
    if (const uint32_t err = OpenNamedKey(key, subkey, sam, &parent, &disk, &folder)) return err;
    struct stat st;
    if (::fstat(folder.Get(), &st) != 0) return StoreError(errno);
    const uid_t me = ::geteuid();
    if (me != 0 && st.st_uid != me) return kErrorAccessDenied;
    // The descriptor has no file mode operations of its own; its /proc name reaches the very
    // folder without following any link in the store.
    const std::string self = "/proc/self/fd/" + std::to_string(folder.Get());
    if (::chmod(self.c_str(), kFolderMode) != 0) return StoreError(errno);
    return kErrorSuccess;
}

} // namespace Platform
