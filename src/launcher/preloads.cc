#include "launcher/preloads.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "file/file_object.h"
#include "file/path_codec.h"
#include "launcher/child_process.h"
#include "launcher/elf_object.h"
#include "platform/scoped_fd.h"

namespace Launcher {
namespace {

// The most of the preload file and of the loader's report that is read: far more than either is.
constexpr size_t kLargestText = size_t{1} << 20;
// How long the loader may take for its report before it is ended and not asked again.
constexpr int kReportMilliseconds = 10000;

void Split(const std::string& text, const char* separators, const std::string& source,
           std::vector<Preload>& preloads) {
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find_first_of(separators, start), text.size());
        if (end > start) preloads.push_back({text.substr(start, end - start), source});
        start = end + 1;
    }
}

// Opens a file to read without waiting: a FIFO or a device named as a library must not stop the
// check. Only a regular file is kept.
Platform::ScopedFd OpenRegular(int folder, const std::string& path, int flags = 0) {
    Platform::ScopedFd file(::openat(folder, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags));
    struct stat st {};
    if (file.Valid() && (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode))) return Platform::ScopedFd();
    return file;
}

// The length of the token `token` at `text` (just after its "$", as NAME or {NAME}); 0 where
// another token or a longer name is there.
size_t TokenLength(const char* text, const char* token) {
    const bool braced = text[0] == '{';
    const char* name = text + (braced ? 1 : 0);
    const size_t length = std::strlen(token);
    if (std::strncmp(name, token, length) != 0) return 0;
    const char next = name[length];
    if (braced) return next == '}' ? length + 2 : 0;
    const bool identifier = (next >= 'A' && next <= 'Z') || (next >= 'a' && next <= 'z') ||
                            (next >= '0' && next <= '9') || next == '_';
    return identifier ? 0 : length;
}

// `name` with $ORIGIN (`origin`), $LIB and $PLATFORM (also written ${...}) expanded as the loader
// expands them; another "$" stays as it is. False where a token's value is not known: the loader
// then drops the name.
bool Expand(const std::string& name, const std::string& origin, const LoaderSearch& search,
            std::string& expanded) {
    expanded.clear();
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '$') {
            expanded += name[i];
            continue;
        }
        const char* after = name.c_str() + i + 1;
        const std::pair<const char*, const std::string*> tokens[] = {
            {"ORIGIN", &origin}, {"PLATFORM", &search.Platform}, {"LIB", &search.Lib}};
        size_t length = 0;
        for (const auto& [token, value] : tokens) {
            length = TokenLength(after, token);
            if (length == 0) continue;
            if (value->empty()) return false;
            expanded += *value;
            break;
        }
        if (length == 0) expanded += '$';
        i += length;
    }
    return true;
}

// The folder of the file at `path`, as the loader takes it for the file's $ORIGIN.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// `name` in the folder `folder` (a search path's element: empty is the current folder).
std::string InFolder(const std::string& folder, const std::string& name) {
    if (folder.empty()) return "./" + name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// A library file of the machine found for a name, read.
struct Found {
    std::string Path;
    dev_t Device = 0;
    ino_t Inode = 0;
    ElfObject Object;
};

enum class Lookup {
    Found,   // a shared object of this machine's kind, read
    Carried, // the unpacked folder's own
    Passed,  // none, or one the loader cannot load (it skips the preload or stops with its message)
};

// The file at `path` as the loader takes it: a file of another kind is passed over (the search
// goes on, `more`), any other it cannot load ends the search.
Lookup Take(const std::string& path, Found& found, bool& more) {
    more = false;
    Platform::ScopedFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.Valid()) {
        more = true;
        return Lookup::Passed;
    }
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return Lookup::Passed;
    found.Object = ReadElfObject(file.Get());
    if (found.Object.Kind == ElfKind::OtherKind) more = true;
    if (found.Object.Kind != ElfKind::Object) return Lookup::Passed;
    found.Path = path;
    found.Device = st.st_dev;
    found.Inode = st.st_ino;
    return Lookup::Found;
}

// The first of `folders` (a search path's elements, already expanded) that holds a file for
// `name` the loader takes.
Lookup Search(const std::vector<std::string>& folders, const std::string& name, Found& found, bool& more) {
    more = true;
    for (const std::string& folder : folders) {
        const Lookup lookup = Take(InFolder(folder, name), found, more);
        if (!more) return lookup;
    }
    return Lookup::Passed;
}

// The elements of the search path `path` (":" between them) with their tokens expanded;
// one whose token has no value is left out, as the loader leaves it out.
std::vector<std::string> SearchPath(const std::string& path, const std::string& origin,
                                    const LoaderSearch& search) {
    std::vector<std::string> folders;
    if (path.empty()) return folders;
    size_t start = 0;
    for (;;) {
        const size_t end = std::min(path.find(':', start), path.size());
        std::string folder;
        if (Expand(path.substr(start, end - start), origin, search, folder)) folders.push_back(folder);
        if (end == path.size()) break;
        start = end + 1;
    }
    return folders;
}

// Walks one preload and what it needs in turn, and compares the versions each needs of a carried
// library with the ones that library defines.
class PreloadWalk {
public:
    explicit PreloadWalk(const LoaderSearch& search) : m_search(search) {}

    std::optional<UnloadablePreload> Check(const Preload& preload) {
        m_nodes.clear();
        m_seen.clear();
        // The preload is looked for as a library the tool needs: the tool's run path is its own
        // folder, which is the loader's library path too. Only a name with a "/" has its tokens
        // expanded.
        std::string name = preload.Library;
        if (name.find('/') != std::string::npos &&
            !Expand(preload.Library, m_search.FolderPath, m_search, name))
            return std::nullopt;
        Found first;
        if (Find(name, {}, nullptr, false, first) != Lookup::Found) return std::nullopt;
        Add(std::move(first), -1, 0);
        for (size_t i = 0; i < m_nodes.size(); ++i) {
            for (const auto& [library, version] : m_nodes[i].File.Object.VersionNeeds) {
                if (!Lacks(library, version)) continue;
                return UnloadablePreload{preload, m_nodes[0].File.Path,
                                         i == 0 ? std::string() : m_nodes[i].File.Path, version, library};
            }
            if (m_nodes[i].Depth + 1 >= kDeepestPreloadNeed) continue;
            // Copied: the nodes move as more are added.
            const std::string origin = FolderOf(m_nodes[i].File.Path);
            const std::vector<std::string> rpath = RPathOf(i);
            const std::vector<std::string> needed = m_nodes[i].File.Object.Needed;
            for (const std::string& wanted : needed) {
                if (m_nodes.size() >= kMostPreloadObjects) break;
                Found next;
                if (!Expand(wanted, origin, m_search, name) ||
                    Find(name, rpath, &m_nodes[i].File, m_nodes[i].File.Object.NoDefaultFolders, next) !=
                        Lookup::Found)
                    continue;
                if (!m_seen.insert({next.Device, next.Inode}).second) continue;
                Add(std::move(next), static_cast<int>(i), m_nodes[i].Depth + 1);
            }
        }
        return std::nullopt;
    }

private:
    struct Node {
        Found File;
        int Parent;
        unsigned Depth;
    };

    void Add(Found found, int parent, unsigned depth) {
        m_seen.insert({found.Device, found.Inode});
        m_nodes.push_back({std::move(found), parent, depth});
    }

    // The search path (DT_RPATH) of the library at `index` and of those that loaded it in turn, as
    // the loader looks in them for what that library needs, unless it has a run path of its own.
    std::vector<std::string> RPathOf(size_t index) const {
        std::vector<std::string> folders;
        if (!m_nodes[index].File.Object.RunPath.empty()) return folders;
        for (int at = static_cast<int>(index); at >= 0; at = m_nodes[static_cast<size_t>(at)].Parent) {
            const Found& file = m_nodes[static_cast<size_t>(at)].File;
            for (std::string& folder : SearchPath(file.Object.RPath, FolderOf(file.Path), m_search))
                folders.push_back(std::move(folder));
        }
        return folders;
    }

    // Finds the library `name` (its tokens expanded) that `requester` needs (null: the tool, for a
    // preload) as the loader does: a name with a "/" as it is; a bare name the unpacked folder
    // holds is the carried one (loaded for the tool already, or found there first); another in
    // `rpath`, then in the loader's library path (the unpacked folder), in the requester's run
    // path, and then in the standard folders unless `noDefault`.
    Lookup Find(const std::string& name, const std::vector<std::string>& rpath, const Found* requester,
                bool noDefault, Found& found) {
        bool more = false;
        if (name.find('/') != std::string::npos) return Take(name, found, more);
        if (Carried(name)) return Lookup::Carried;
        Lookup lookup = Search(rpath, name, found, more);
        if (!more) return lookup;
        if (requester != nullptr) {
            lookup = Search(SearchPath(requester->Object.RunPath, FolderOf(requester->Path), m_search), name,
                            found, more);
            if (!more) return lookup;
        }
        if (noDefault) return Lookup::Passed;
        return Search(m_search.SystemFolders, name, found, more);
    }

    // The unpacked folder holds a file of that name.
    bool Carried(const std::string& name) const {
        struct stat st {};
        return name.find('/') == std::string::npos &&
               ::fstatat(m_search.Folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }

    // The carried library `library` is read and defines versions, none of them `version`. A library
    // without version definitions serves every version asked of it (the loader binds to it as it is).
    bool Lacks(const std::string& library, const std::string& version) {
        auto cached = m_carried.find(library);
        if (cached == m_carried.end()) {
            ElfObject object;
            if (library.find('/') == std::string::npos) {
                Platform::ScopedFd file = OpenRegular(m_search.Folder, library, O_NOFOLLOW);
                if (file.Valid()) object = ReadElfObject(file.Get());
            }
            cached = m_carried.emplace(library, std::move(object)).first;
        }
        const ElfObject& carried = cached->second;
        return carried.Kind == ElfKind::Object && carried.DefinesVersions &&
               carried.VersionDefines.count(version) == 0;
    }

    const LoaderSearch& m_search;
    std::vector<Node> m_nodes;
    std::set<std::pair<dev_t, ino_t>> m_seen;
    std::map<std::string, ElfObject> m_carried;
};

// Keeps what the loader writes, up to the most read.
class Report : public o_file {
public:
    void Write(const void* buffer, uint64_t size, uint64_t& written) override {
        const size_t kept = static_cast<size_t>(std::min<uint64_t>(size, kLargestText - m_text.size()));
        m_text.append(static_cast<const char*>(buffer), kept);
        written = size;
    }
    // Read once the loader and the reader have ended.
    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
};

// The value of a line "key=..." of the report: a text in double quotes, with "\\", "\"" and a
// character in three octal digits escaped; false where it is none or cannot be read.
bool Unquote(const std::string& line, size_t at, std::string& value) {
    value.clear();
    if (at >= line.size() || line[at] != '"') return false;
    for (size_t i = at + 1; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') return i + 1 == line.size();
        if (c != '\\') {
            value += c;
            continue;
        }
        if (i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == '"')) {
            value += line[++i];
            continue;
        }
        if (i + 3 >= line.size()) return false;
        unsigned code = 0;
        for (size_t j = i + 1; j <= i + 3; ++j) {
            if (line[j] < '0' || line[j] > '7') return false;
            code = code * 8 + static_cast<unsigned>(line[j] - '0');
        }
        // A byte above 0x7f is not written so that it could be read back.
        if (code == 0 || code > 0x7f) return false;
        value += static_cast<char>(code);
        i += 3;
    }
    return false;
}

} // namespace

std::vector<Preload> ListPreloads(const char* variable, const std::string& fileText) {
    std::vector<Preload> preloads;
    if (variable != nullptr) Split(variable, " :", "LD_PRELOAD", preloads);
    // The loader reads the file without its comments: from a "#" to the end of its line.
    std::string withoutComments;
    withoutComments.reserve(fileText.size());
    bool inComment = false;
    for (const char c : fileText) {
        if (c == '#') inComment = true;
        if (c == '\n') inComment = false;
        if (!inComment) withoutComments += c;
    }
    Split(withoutComments, " \t\n:", kPreloadFile, preloads);
    return preloads;
}

void ReadLoaderReport(const std::string& report, LoaderSearch& search) {
    static const std::string kFolder = "path.system_dirs[";
    std::vector<std::string> folders;
    bool foldersRead = true;
    size_t start = 0;
    while (start < report.size()) {
        const size_t end = std::min(report.find('\n', start), report.size());
        const std::string line = report.substr(start, end - start);
        start = end + 1;
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        std::string value;
        const bool read = Unquote(line, equals + 1, value);
        if (key.compare(0, kFolder.size(), kFolder) == 0) {
            if (read && !value.empty() && value[0] == '/')
                folders.push_back(value);
            else
                foldersRead = false;
        } else if (key == "dl_dst_lib") {
            search.Lib = read ? value : std::string();
        } else if (key == "dl_platform") {
            search.Platform = read ? value : std::string();
        }
    }
    // A folder that cannot be read would shift the order of the others: none is taken then.
    if (foldersRead) search.SystemFolders = std::move(folders);
}

void AskLoader(const std::string& loader, LoaderSearch& search) {
    ChildProcess::LaunchParameters parameters;
    parameters.Arguments = {NativeToWidePath(loader), NativeToWidePath("--list-diagnostics")};
    parameters.ProgramFolder = search.Folder;
    parameters.ProgramName = NativeToWidePath(loader);
    parameters.StdInput.Mode = ChildProcess::kStreamNull;
    parameters.StdError.Mode = ChildProcess::kStreamNull;
    const auto report = std::make_shared<Report>();
    parameters.StdOutput.Mode = ChildProcess::kStreamPipe;
    parameters.StdOutput.Sink = report;
    std::shared_ptr<ChildProcess::Control> control;
    try {
        control = ChildProcess::Start(parameters);
    } catch (const Common::Error&) {
        return;
    }
    if (!control->AwaitEnd(kReportMilliseconds)) control->Terminate();
    if (control->Wait() != 0) return;
    ReadLoaderReport(report->Text(), search);
}

std::optional<UnloadablePreload> FindUnloadablePreload(const std::vector<Preload>& preloads,
                                                       const LoaderSearch& search) {
    PreloadWalk walk(search);
    for (const Preload& preload : preloads) {
        std::optional<UnloadablePreload> found = walk.Check(preload);
        if (found) return found;
    }
    return std::nullopt;
}

std::vector<Preload> MachinePreloads() {
    std::string text;
    Platform::ScopedFd file = OpenRegular(AT_FDCWD, kPreloadFile);
    if (file.Valid()) {
        char buffer[4096];
        for (ssize_t count;
             text.size() < kLargestText && (count = ::read(file.Get(), buffer, sizeof buffer)) != 0;) {
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) break;
            text.append(buffer, static_cast<size_t>(count));
        }
    }
    return ListPreloads(std::getenv("LD_PRELOAD"), text);
}

} // namespace Launcher
