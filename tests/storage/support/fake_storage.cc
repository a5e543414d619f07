/*
 * Plays the storage and runtime libraries in memory, behind the table of function pointers through
 * which the storage code calls them. Constructing a FakeStorage installs the table and destroying
 * it puts the earlier one back; in between, the plain functions reach the object through a global
 * pointer. A typical storage operation logs itself with the cancel descriptor in force, gives way
 * to a failure queued under its name, and then works on a map from normalized path to node. Tests
 * fill that map and queue failures first, run the code under test, and then read back the data,
 * call counts and recorded arguments.
 */
#include "support/fake_storage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// The client handle of the stand-in (an incomplete type in the interface).
struct vaultix_client {
    // Borrowed: the state and this handle are both owned by FakeStorage::State, and both outlive
    // the client's release.
    StorageFake::FakeStorage::Client* state;
};

namespace StorageFake {

namespace {

// Set by the constructor and cleared by the destructor. The library functions are plain function
// pointers without an argument for the fake, so this is their way to it, and only one FakeStorage
// can serve at a time.
FakeStorage* g_current = nullptr;

// Callers hold a pointer to base, which is cast back to the whole record, so base has to stay the
// first member. The count starts at 1 for whoever opened the directory, and the record holds one
// reference on its client.
struct FakeDir {
    vs_dir base{};
    int refs = 1;
    std::string path;
    vaultix_client* client = nullptr;
    vs_dir_timeouts timeouts{};
};

// A snapshot of the directory taken when the search starts, so nodes added or removed during the
// walk do not disturb it. The name handed out points into the entries, which therefore must not
// change while the handle lives.
struct FakeFind {
    vs_find base{};
    std::vector<std::pair<std::string, vs_stat>> entries;
    size_t index = 0;
};

// Keeps the path and not a pointer to the node: operations look the node up afresh, so they see
// content replaced by AddFile and notice when the node is gone. The id tells lock holders apart.
struct FakeFile {
    vs_file base{};
    std::string path;
    int32_t flags = 0;
    int id = 0;
};

// Its address serves as the context of directories and files and as the process of clients
// allocated without one.
qelt_process g_fakeProcess{};

// What the runtime knows of the calling thread. A null current_coroutine means the thread is
// outside the runtime context, which Enter checks.
thread_local qelt_thread_rec t_record{};
// The context's cancel descriptor, as the runtime keeps it: cleared on entering and leaving.
thread_local int t_cancelFd = -1;

// Uses malloc because ErrorFini releases these strings with free. The extra byte carries the
// terminator.
char* Duplicate(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Turns a path into the form used as a key in the node map: a leading slash, no doubled or
// trailing slashes and no "." parts. "a//./b/" becomes "/a/b" and an empty path becomes "/". A
// ".." part is kept as an ordinary name.
std::string Normalize(const std::string& path) {
    std::string out;
    std::string component;
    std::vector<std::string> parts;
    size_t start = 0;
    // Runs up to and including the size, which lets an empty path through once. After the last
    // part, start is size + 1 and the loop ends.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = slash + 1;
    }
    for (const std::string& part : parts) out += "/" + part;
    return out.empty() ? "/" : out;
}

// An absolute name ignores the directory; a null or empty one means the directory itself. Below
// the root the joined text starts with two slashes, which Normalize folds into one.
std::string Resolve(const FakeDir* dir, const char* name) {
    const std::string text = name != nullptr ? name : "";
    if (!text.empty() && text[0] == '/') return Normalize(text);
    return Normalize(dir->path + "/" + text);
}

// Expects a normalized path. "/a/b" gives "/a"; for "/a" the slash is at index 0 and the cut would
// be empty, so the root is answered by itself.
std::string Parent(const std::string& path) {
    if (path == "/") return "/";
    const size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Usable only while a FakeStorage exists.
FakeStorage& F() { return FakeStorage::Current(); }

// The first error wins: a record that already has a code is left alone, so an injected failure is
// not overwritten and its strings are not lost. The copies belong to the record until ErrorFini
// frees them.
void FailWith(vs_error* error, int32_t rc, const std::string& message, const std::string& function) {
    if (error == nullptr || error->code != 0) return;
    error->code = rc;
    error->type = 4;
    error->message = Duplicate(message);
    error->function = Duplicate(function);
}

vs_stat StatOf(const Node& node) {
    vs_stat stat{};
    stat.mode = node.directory ? 0x41ED : 0x81A4;
    stat.size = static_cast<int64_t>(node.data.size());
    // Allocation is reported as equal to the size, so punching holes does not lower it.
    stat.alloc = static_cast<int64_t>(node.data.size());
    stat.flags = node.flags;
    stat.mtime_10ns = node.mtime10ns;
    return stat;
}

} // namespace

// The lock covers the failures, counts, cancel descriptors and log, which calls from several
// threads may touch. The node map is used without it, so two threads must not work on the tree at
// the same moment.
struct FakeStorage::State {
    std::map<std::string, Node> nodes;
    // A queue for each operation name, with the number of calls an entry still applies to.
    std::map<std::string, std::vector<std::pair<Failure, int>>> failures;
    std::map<std::string, int> counts;
    std::map<std::string, std::vector<int>> cancelFds;
    std::vector<std::string> log;
    std::vector<std::unique_ptr<Client>> clients;
    // Handles stay here after release, so a test can look at a client that has already been put.
    std::vector<std::unique_ptr<vaultix_client>> handles;
    // The error text functions return pointers into these strings. A map does not move its
    // elements when it grows, so the pointers hold as long as the fake does.
    std::map<int32_t, std::string> texts;
    // Starts at 1 because 0 in a node's exclusiveHolder means that nobody holds the lock.
    int nextFileId = 1;
    mutable std::mutex lock;
};

void FakeStorage::Count(const std::string& operation) {
    std::lock_guard<std::mutex> hold(m_state->lock);
    ++m_state->counts[operation];
    m_state->log.push_back(operation);
}

// Serves the oldest queued failure for the operation. A positive count is lowered with each use
// and the entry removed at zero, so a count of 2 fails two calls and then lets the next entry or
// the real work through. An entry queued with zero or less is never used up.
bool FakeStorage::TakeFailure(const std::string& operation, vs_error* error, int32_t& rc) {
    Failure failure;
    {
        std::lock_guard<std::mutex> hold(m_state->lock);
        auto it = m_state->failures.find(operation);
        if (it == m_state->failures.end() || it->second.empty()) return false;
        auto& front = it->second.front();
        // Copied while the lock is held, because the entry may be erased on the next line.
        failure = front.first;
        if (front.second > 0 && --front.second == 0) it->second.erase(it->second.begin());
    }
    rc = failure.rc;
    // A failure of type 0 gives only the return code and leaves the error record untouched, the
    // way a library call fails without details. Otherwise a code of 0 falls back to the return
    // code.
    if (error != nullptr && failure.type != 0) {
        error->code = failure.code != 0 ? failure.code : failure.rc;
        error->type = failure.type;
        error->message = Duplicate(failure.message);
        error->function = Duplicate(operation);
        error->path = Duplicate("/injected");
    }
    return true;
}

namespace {

// Counts the call and notes whether it came from inside the runtime context.
void Enter(const char* operation) {
    F().Count(operation);
    {
        // Count has taken and freed this mutex by now; it is not recursive, so the two must not be
        // nested.
        std::lock_guard<std::mutex> hold(F().Internal().lock);
        F().Internal().cancelFds[operation].push_back(t_cancelFd);
    }
    if (t_record.current_coroutine == nullptr) ++F().m_outsideContext;
}

// Returns from the function it is used in, so it stands before anything is allocated or changed
// and fits only functions that return int32_t. The file's close does not use it, because its
// record must be released even on failure.
#define FAKE_FAIL(operation, error)                                                                          \
    do {                                                                                                     \
        int32_t injected = 0;                                                                                \
        if (F().TakeFailure(operation, error, injected)) return injected;                                    \
    } while (0)

// Expects a normalized path. The pointer leads into the map and holds until that node is erased.
Node* Find(const std::string& path) {
    auto& nodes = F().Internal().nodes;
    auto it = nodes.find(path);
    return it == nodes.end() ? nullptr : &it->second;
}

// ---- Directory operations ----

int32_t DirFindFirst(vs_dir* dir, int32_t, vs_find** handle, vs_error* error) {
    Enter("find_first");
    FAKE_FAIL("find_first", error);
    auto* self = reinterpret_cast<FakeDir*>(dir);
    // Created for an empty directory too: the answer is then 0, yet the handle is set and must
    // still be closed, or the count of live searches stays up.
    auto* find = new FakeFind();
    ++F().m_liveFinds;
    // The closing slash keeps "/ab" from passing as a child of "/a". The root already ends in one.
    const std::string prefix = self->path == "/" ? "/" : self->path + "/";
    for (const auto& [path, node] : F().Internal().nodes) {
        if (path == "/" || path.compare(0, prefix.size(), prefix) != 0) continue;
        // A further slash after the prefix means a deeper level: for "/a", the path "/a/b" is
        // listed and "/a/b/c" is not.
        if (path.find('/', prefix.size()) != std::string::npos) continue;
        find->entries.push_back({path.substr(prefix.size()), StatOf(node)});
    }
    *handle = &find->base;
    if (find->entries.empty()) return 0;
    find->base.name = find->entries[0].first.c_str();
    find->base.stat = find->entries[0].second;
    return 1;
}

// Answers 1 with the next entry or 0 at the end, where the handle's name and stat keep their last
// values.
int32_t DirFindNext(vs_dir*, vs_find* handle, vs_error* error) {
    Enter("find_next");
    FAKE_FAIL("find_next", error);
    auto* find = reinterpret_cast<FakeFind*>(handle);
    if (++find->index >= find->entries.size()) return 0;
    find->base.name = find->entries[find->index].first.c_str();
    find->base.stat = find->entries[find->index].second;
    return 1;
}

void DirFindClose(vs_dir*, vs_find* handle) {
    Enter("find_close");
    if (handle == nullptr) return;
    --F().m_liveFinds;
    delete reinterpret_cast<FakeFind*>(handle);
}

// Declared early because DirOpenDir creates directories, while NewDir itself needs the addresses
// of the directory functions defined here.
vs_dir* NewDir(const std::string& path, vaultix_client* client);

int32_t DirOpenDir(vs_dir* dir, const char* name, vs_dir** subdir, vs_error* error) {
    Enter("open_dir");
    FAKE_FAIL("open_dir", error);
    auto* self = reinterpret_cast<FakeDir*>(dir);
    const std::string path = Resolve(self, name);
    Node* node = Find(path);
    // A path that names a file gets the same -8 as a missing one.
    if (node == nullptr || !node->directory) {
        FailWith(error, -8, "no such directory", "open_dir");
        return -8;
    }
    *subdir = NewDir(path, self->client);
    return 0;
}

int32_t DirOpenFile(vs_dir* dir, const char* name, int32_t flags, vs_file** file, vs_error* error) {
    Enter("open_file");
    FAKE_FAIL("open_file", error);
    auto* self = reinterpret_cast<FakeDir*>(dir);
    const std::string path = Resolve(self, name);
    Node* node = Find(path);
    if (node == nullptr) {
        Node* parent = Find(Parent(path));
        // Creating needs both the flag and an existing parent directory, so missing parents are
        // not made along the way.
        if (!(flags & VS_O_CREAT) || parent == nullptr || !parent->directory) {
            FailWith(error, -8, "no such file", "open_file");
            return -8;
        }
        F().Internal().nodes[path] = Node{};
        node = Find(path);
    }
    if (node->directory) {
        FailWith(error, -30, "is a directory", "open_file");
        return -30;
    }
    auto* opened = new FakeFile();
    opened->path = path;
    opened->flags = flags;
    opened->id = F().Internal().nextFileId++;
    opened->base.ctx = self->base.ctx;
    // Points into the record's own string, which is not changed afterwards and lives until the
    // close deletes the record.
    opened->base.path = opened->path.c_str();
    // The file operations are lambdas without captures, since only those convert to plain function
    // pointers. They find their record by casting the vs_file pointer back.
    opened->base.ops.pread = [](vs_file* f, void* buffer, uint32_t count, int64_t offset,
                                vs_error* e) -> int32_t {
        Enter("pread");
        FAKE_FAIL("pread", e);
        // Stands before the node lookup, so the transfer succeeds in full without touching the
        // buffer or the stored data.
        if (F().countOnly) {
            F().transferCounts.push_back(count);
            return static_cast<int32_t>(count);
        }
        const Node* n = Find(reinterpret_cast<FakeFile*>(f)->path);
        if (n == nullptr || offset < 0) return -30;
        // At or behind the end the answer is 0 bytes and no error. Checking this first also keeps
        // the subtraction below from wrapping around.
        if (static_cast<uint64_t>(offset) >= n->data.size()) return 0;
        // Cuts the read at the end of the data: with 100 bytes stored, 20 asked for at offset 90
        // give 10.
        const size_t take = std::min<size_t>(count, n->data.size() - static_cast<size_t>(offset));
        std::memcpy(buffer, n->data.data() + offset, take);
        return static_cast<int32_t>(take);
    };
    opened->base.ops.pwrite = [](vs_file* f, int32_t, const void* buffer, uint32_t count, int64_t offset,
                                 vs_error* e) -> int32_t {
        Enter("pwrite");
        FAKE_FAIL("pwrite", e);
        if (F().countOnly) {
            F().transferCounts.push_back(count);
            return static_cast<int32_t>(count);
        }
        auto* self = reinterpret_cast<FakeFile*>(f);
        // A handle opened without VS_O_RDWR cannot write, whatever the state of the node.
        if (!(self->flags & VS_O_RDWR)) return -36;
        Node* n = Find(self->path);
        if (n == nullptr || offset < 0) return -30;
        // Grows the data only if the write reaches past its end, filling a gap with zero bytes: 3
        // bytes stored and 2 written at offset 5 make 7, with bytes 3 and 4 zero.
        if (n->data.size() < static_cast<size_t>(offset) + count)
            n->data.resize(static_cast<size_t>(offset) + count);
        std::memcpy(n->data.data() + offset, buffer, count);
        return static_cast<int32_t>(count);
    };
    opened->base.ops.sync = [](vs_file*, int32_t, vs_error* e) -> int32_t {
        Enter("sync");
        FAKE_FAIL("sync", e);
        return 0;
    };
    opened->base.ops.trunc = [](vs_file* f, int64_t size, vs_error* e) -> int32_t {
        Enter("trunc");
        FAKE_FAIL("trunc", e);
        Node* n = Find(reinterpret_cast<FakeFile*>(f)->path);
        if (n == nullptr || size < 0) return -30;
        // Works in both directions; bytes added by growing are zero.
        n->data.resize(static_cast<size_t>(size));
        return 0;
    };
    opened->base.ops.punch_holes = [](vs_file* f, uint32_t count, const vs_range* ranges,
                                      vs_error* e) -> int32_t {
        Enter("punch_holes");
        FAKE_FAIL("punch_holes", e);
        Node* n = Find(reinterpret_cast<FakeFile*>(f)->path);
        for (uint32_t i = 0; n != nullptr && i < count; ++i) {
            // Both ends are clipped to the data, so punching zeroes bytes without growing the
            // file. With 6 bytes stored, a range of 5 at offset 4 clears only bytes 4 and 5.
            const uint64_t start =
                std::min<uint64_t>(static_cast<uint64_t>(ranges[i].offset), n->data.size());
            const uint64_t end =
                std::min<uint64_t>(start + static_cast<uint64_t>(ranges[i].length), n->data.size());
            std::fill(n->data.begin() + static_cast<ptrdiff_t>(start),
                      n->data.begin() + static_cast<ptrdiff_t>(end), '\0');
        }
        return 0;
    };
    opened->base.ops.stat = [](vs_file* f, vs_stat* stat, vs_error* e) -> int32_t {
        Enter("stat");
        FAKE_FAIL("stat", e);
        const Node* n = Find(reinterpret_cast<FakeFile*>(f)->path);
        if (n == nullptr) return -8;
        *stat = StatOf(*n);
        return 0;
    };
    opened->base.ops.close = [](vs_file* f, vs_error* e) -> int32_t {
        Enter("close");
        auto* self = reinterpret_cast<FakeFile*>(f);
        // The node may have been unlinked or renamed while the file was open; then there are no
        // locks to give back here.
        if (Node* n = Find(self->path)) {
            if (n->exclusiveHolder == self->id) n->exclusiveHolder = 0;
            n->sharedHolders.erase(self->id);
        }
        --F().m_openFiles;
        int32_t injected = 0;
        // Taken after the locks and the open count are settled, so an injected failure changes
        // only the answer and not the clean-up.
        const bool failed = F().TakeFailure("close", e, injected);
        // The record is released also when the close answers a failure.
        delete self;
        return failed ? injected : 0;
    };
    opened->base.ops.lock = [](vs_file* f, int32_t kind, vs_error* e) -> int32_t {
        Enter("lock");
        FAKE_FAIL("lock", e);
        auto* self = reinterpret_cast<FakeFile*>(f);
        Node* n = Find(self->path);
        if (n == nullptr) return -8;
        // Gives up whatever this handle holds, of either kind, and succeeds also when it holds
        // nothing.
        if (kind == VS_LOCK_RELEASE) {
            if (n->exclusiveHolder == self->id) n->exclusiveHolder = 0;
            n->sharedHolders.erase(self->id);
            return 0;
        }
        // True if a handle other than this one shares the lock. A sole sharer may therefore move
        // up to the exclusive lock without releasing first.
        const bool othersShared = !n->sharedHolders.empty() &&
                                  !(n->sharedHolders.size() == 1 && n->sharedHolders.count(self->id) == 1);
        // Another handle's exclusive lock blocks both kinds, while another's shared lock blocks
        // only an exclusive request. A refusal is immediate; the fake does not wait.
        if ((n->exclusiveHolder != 0 && n->exclusiveHolder != self->id) ||
            (kind == VS_LOCK_EXCLUSIVE && othersShared)) {
            FailWith(e, -20, "locked by another handle", "lock");
            return -20;
        }
        if (kind == VS_LOCK_EXCLUSIVE)
            n->exclusiveHolder = self->id;
        else
            n->sharedHolders.insert(self->id);
        return 0;
    };
    ++F().m_openFiles;
    *file = &opened->base;
    return 0;
}

int32_t DirRename(vs_dir* dir, const char* oldName, const char* newName, vs_error* error) {
    Enter("rename");
    FAKE_FAIL("rename", error);
    auto* self = reinterpret_cast<FakeDir*>(dir);
    auto& nodes = F().Internal().nodes;
    auto it = nodes.find(Resolve(self, oldName));
    if (it == nodes.end()) {
        FailWith(error, -8, "no such entry", "rename");
        return -8;
    }
    // Copied before the erase, which invalidates the iterator. A node already at the new name is
    // replaced.
    Node node = it->second;
    nodes.erase(it);
    nodes[Resolve(self, newName)] = node;
    return 0;
}

// Removes files only; a directory gets -8. Handles still open on the file then miss its node:
// their reads answer -30 and their stat -8.
int32_t DirUnlink(vs_dir* dir, const char* name, vs_error* error) {
    Enter("unlink_file");
    FAKE_FAIL("unlink_file", error);
    auto& nodes = F().Internal().nodes;
    auto it = nodes.find(Resolve(reinterpret_cast<FakeDir*>(dir), name));
    if (it == nodes.end() || it->second.directory) {
        FailWith(error, -8, "no such file", "unlink_file");
        return -8;
    }
    nodes.erase(it);
    return 0;
}

int32_t DirStat(vs_dir* dir, const char* name, int32_t, vs_stat* stat, vs_error* error) {
    // Logged under a name of its own, so tests can count and fail it apart from the stat of an
    // open file.
    Enter("dir_stat");
    FAKE_FAIL("dir_stat", error);
    const Node* node = Find(Resolve(reinterpret_cast<FakeDir*>(dir), name));
    if (node == nullptr) {
        FailWith(error, -8, "no such entry", "stat");
        return -8;
    }
    *stat = StatOf(*node);
    return 0;
}

int32_t DirMkdir(vs_dir* dir, const char* name, vs_error* error) {
    Enter("mkdir");
    FAKE_FAIL("mkdir", error);
    const std::string path = Resolve(reinterpret_cast<FakeDir*>(dir), name);
    // Anything at the path counts as existing, a file as well as a directory.
    if (Find(path) != nullptr) {
        FailWith(error, -70, "exists", "mkdir");
        return -70;
    }
    Node node;
    node.directory = true;
    F().Internal().nodes[path] = node;
    return 0;
}

int32_t DirRmdir(vs_dir* dir, const char* name, int32_t, vs_error* error) {
    Enter("rmdir");
    FAKE_FAIL("rmdir", error);
    auto& nodes = F().Internal().nodes;
    auto it = nodes.find(Resolve(reinterpret_cast<FakeDir*>(dir), name));
    if (it == nodes.end() || !it->second.directory) {
        FailWith(error, -8, "no such directory", "rmdir");
        return -8;
    }
    nodes.erase(it);
    return 0;
}

void ClientPut(vaultix_client* client);

// The caller owns the first reference and gives it back through DirPut. The directory takes a
// reference on its client, so the client lives on after its own put until the last directory is
// gone. A null client is allowed.
vs_dir* NewDir(const std::string& path, vaultix_client* client) {
    auto* dir = new FakeDir();
    dir->path = path;
    dir->client = client;
    if (client != nullptr) ++client->state->refs;
    dir->base.ctx = &g_fakeProcess;
    dir->base.path = dir->path.c_str();
    dir->base.ops.find_first = &DirFindFirst;
    dir->base.ops.find_next = &DirFindNext;
    dir->base.ops.find_close = &DirFindClose;
    dir->base.ops.open_dir = &DirOpenDir;
    dir->base.ops.open_file = &DirOpenFile;
    dir->base.ops.rename = &DirRename;
    dir->base.ops.unlink_file = &DirUnlink;
    dir->base.ops.stat = &DirStat;
    dir->base.ops.mkdir = &DirMkdir;
    dir->base.ops.rmdir = &DirRmdir;
    ++F().m_liveDirs;
    return &dir->base;
}

// ---- Runtime ----

int32_t ProcessInit(qelt_process*) {
    F().Count("qelt_process_init");
    return F().processInitResult;
}
int32_t ProcessStart(qelt_process*, const char* name) {
    // The process name becomes part of the logged name, so a test can check it through the call
    // counts.
    F().Count(std::string("qelt_process_start:") + (name ? name : ""));
    return F().processStartResult;
}
void ProcessTerminate(qelt_process*) { F().Count("qelt_process_terminate"); }
void ProcessWait(qelt_process*) { F().Count("qelt_process_wait"); }
void ProcessFini(qelt_process*) { F().Count("qelt_process_fini"); }
void SetFatalHandlers() { F().Count("qelt_signal_set_fatal_handlers"); }
void SetLogHandler(qelt_log_handler_fn handler) {
    // Removing the handler is logged under another name than setting one.
    F().Count(handler != nullptr ? "qelt_set_log_handler" : "qelt_set_log_handler:null");
    F().logHandler = handler;
}
// Hands out the address of the level, so the caller can change it as well as read it.
int32_t* LogLevel() { return &F().logLevel; }
void LogTerminate() { F().Count("qelt_log_terminate"); }
qelt_thread_rec* ThreadTls() { return &t_record; }
// Clears the cancel descriptor, so a caller has to set it after entering; one set earlier would be
// lost. Entering twice is logged as nested_move_to and is not stacked: a single leave takes the
// thread out.
void MoveToCoroutine(void* ctx) {
    F().Count("move_to");
    if (t_record.current_coroutine != nullptr) F().Count("nested_move_to");
    t_record.current_coroutine = ctx;
    t_record.process = static_cast<qelt_process*>(ctx);
    t_cancelFd = -1;
}
void MoveFromCoroutine() {
    F().Count("move_from");
    t_record.current_coroutine = nullptr;
    t_record.process = nullptr;
    t_cancelFd = -1;
}
// Any negative value means no descriptor and is stored as -1, the value tests compare with.
void SetCancelFd(int32_t fd) { t_cancelFd = fd >= 0 ? fd : -1; }
void SetTimeout(int32_t milliseconds, const char*) {
    F().Count("qelt_co_ctx_set_timeout_");
    F().lastTimeout = milliseconds;
}
// Builds the text once for a code and returns the stored copy, so the pointer stays usable after
// the call.
const char* QeltStrerror(int32_t code) {
    auto& texts = F().Internal().texts;
    auto [it, added] = texts.emplace(code, "runtime code " + std::to_string(code));
    return it->second.c_str();
}
void* QeltMalloc(int32_t, const char*, size_t nmemb, size_t size) {
    F().Count("__qelt_malloc");
    // Memory comes zeroed and can be released with free; mallocFails lets a test see how a failed
    // allocation is handled.
    return F().mallocFails ? nullptr : std::calloc(nmemb, size);
}
// Only notes the report and returns, so the test goes on and can read what was reported.
void Bug(const char*, const char* text) {
    F().Count("qelt_bug");
    F().bugTexts.push_back(text != nullptr ? text : "");
}
void BugAt(const qelt_bug_loc* location) {
    F().Count("qelt_bug_at");
    F().bugLines.push_back(location->line);
    F().bugTexts.push_back(location->function != nullptr ? location->function : "");
}

// ---- Client ----

vaultix_client* ClientAlloc() {
    Enter("vaultix_client_alloc");
    if (F().allocFails) return nullptr;
    auto state = std::make_unique<FakeStorage::Client>();
    // Null if the allocation happens outside the runtime context; GetProc then answers the shared
    // fake process.
    state->process = t_record.process;
    auto* handle = new vaultix_client{state.get()};
    F().Internal().handles.emplace_back(handle);
    F().Internal().clients.push_back(std::move(state));
    F().m_lastClient = handle;
    return handle;
}

// Drops one reference. The last one marks the client released and runs the destroy function handed
// over with the renewal callback, so that storage is freed once, after the last directory using
// the client has been put.
void ClientPut(vaultix_client* client) {
    if (client == nullptr) return;
    if (--client->state->refs > 0) return;
    client->state->released = true;
    const RenewHandOver handOver = client->state->handOver;
    if (handOver.destroy != nullptr) handOver.destroy(handOver.storage);
    // The handle stays allocated (as a dead marker) so tests can inspect it.
}

int32_t Put(vaultix_client* client) {
    Enter("vaultix_client_put");
    ClientPut(client);
    return 0;
}
int32_t SetHost(vaultix_client* client, const char* host) {
    Enter("vaultix_client_set_host");
    // Like the other settable results here, a refusal returns before anything is recorded, so the
    // client's state shows accepted calls only.
    if (F().setHostResult != 0) return F().setHostResult;
    client->state->host = host;
    client->state->hosts.push_back(host);
    return 0;
}
int32_t SetHostAddresses(vaultix_client* client, const char* hostPort, const char* addresses,
                         const char* failure) {
    Enter("vaultix_client_set_host_addresses");
    if (F().setAddressesResult != 0) return F().setAddressesResult;
    client->state->lookedUp.push_back(
        {hostPort, addresses != nullptr ? addresses : "(null)", failure != nullptr ? failure : "(null)"});
    return 0;
}
int32_t SetIdent(vaultix_client* client, const char* name, int32_t a, int32_t b, int32_t c) {
    Enter("vaultix_client_set_ident");
    client->state->ident =
        std::string(name) + "/" + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
    return 0;
}
int32_t SetProxy(vaultix_client* client, const char* hostPort, const vaultix_proxy_auth* auth) {
    Enter("vaultix_client_set_http_proxy");
    if (F().setProxyResult != 0) return F().setProxyResult;
    client->state->proxySet = true;
    client->state->proxy = hostPort != nullptr ? hostPort : "";
    // The credentials are optional as a whole and one by one; what is missing is recorded as an
    // empty string.
    client->state->proxyUser = auth && auth->user ? auth->user : "";
    client->state->proxyPassword = auth && auth->password ? auth->password : "";
    return 0;
}
int32_t SetRenew(vaultix_client* client, vaultix_renew_auth_fn renew, vaultix_destroy_auth_fn destroy,
                 void* storage, void* value) {
    Enter("vaultix_client_set_renew_auth_fn");
    // On a refused hand-over nothing is stored, so the fake will never call destroy and the
    // storage remains the caller's to release.
    if (F().handOverResult != 0) return F().handOverResult;
    client->state->handOver = {renew, destroy, storage, value};
    return 0;
}
int32_t LoadAuth(vaultix_client* client, const uint8_t* cert, uint32_t certLength, const uint8_t* key,
                 uint32_t keyLength, int32_t keyType) {
    Enter("vaultix_client_load_auth_from_der_blobs");
    LoadedAuth loaded;
    // The bytes are copied, so the caller may wipe or free its buffers after the call. The load is
    // recorded even if loadResult then reports a failure.
    loaded.certificate.assign(cert, cert + certLength);
    loaded.key.assign(key, key + keyLength);
    loaded.keyType = keyType;
    client->state->loads.push_back(loaded);
    return F().loadResult;
}
qelt_process* GetProc(vaultix_client* client) {
    F().Count("vaultix_get_proc");
    return client->state->process != nullptr ? client->state->process : &g_fakeProcess;
}
int32_t GetStats(vaultix_client*, void* record, uint32_t size) {
    Enter("vaultix_client_get_stats");
    // A negative setting fails and leaves the caller's record untouched. Otherwise the whole
    // record is zeroed before the one counter is set, so size has to cover that struct.
    if (F().statsResult < 0) return F().statsResult;
    std::memset(record, 0, size);
    static_cast<vaultix_client_stats*>(record)->requests = 42;
    return 0;
}
int32_t GetUnverifiedPeer(vaultix_client*, void* record, uint32_t size) {
    Enter("vaultix_client_get_unverified_peer");
    // Three outcomes: negative fails, 1 copies the prepared record, and any other value succeeds
    // with a zeroed one. GetWayFailure works the same way.
    if (F().unverifiedPeerResult < 0) return F().unverifiedPeerResult;
    std::memset(record, 0, size);
    if (F().unverifiedPeerResult == 1) std::memcpy(record, &F().unverifiedPeer, sizeof F().unverifiedPeer);
    return F().unverifiedPeerResult;
}
int32_t GetWayFailure(vaultix_client*, void* record, uint32_t size) {
    Enter("vaultix_client_get_way_failure");
    if (F().wayFailureResult < 0) return F().wayFailureResult;
    std::memset(record, 0, size);
    if (F().wayFailureResult == 1) std::memcpy(record, &F().wayFailure, sizeof F().wayFailure);
    return F().wayFailureResult;
}
int32_t GetTcpInfo(vaultix_client*, void* buffer, uint32_t length) {
    Enter("vaultix_client_get_tcp_info");
    if (F().tcpInfoResult < -1) return F().tcpInfoResult;
    // A setting of -1 fills the caller's whole buffer, and zero or more gives at most that many
    // bytes: 100 with a buffer of 60 answers 60. The 0xAB filler lets a test tell written bytes
    // from untouched ones.
    const uint32_t answer = F().tcpInfoResult == -1 ? length : std::min<uint32_t>(length, F().tcpInfoResult);
    std::memset(buffer, 0xAB, answer);
    return static_cast<int32_t>(answer);
}
int32_t SpaceUsage(vaultix_client*, vaultix_space_usage* usage) {
    Enter("vaultix_get_space_usage");
    int32_t injected = 0;
    // Failures for this call are queued under "space" and not under the logged name. It has no
    // error record, so only the return code arrives.
    if (F().TakeFailure("space", nullptr, injected)) return injected;
    *usage = F().usage;
    return 0;
}
void OperationBegin(vaultix_client*, int32_t op) {
    Enter("vaultix_client_operation_begin");
    F().operationsBegun.push_back(op);
}
void OperationSucceeded(vaultix_client*) {
    Enter("vaultix_client_operation_succeeded");
    ++F().operationsSucceeded;
}
int32_t Sysinfo(vaultix_client*, const char* json) {
    Enter("vaultix_sysinfo");
    // Kept before the result is answered, so the text can be checked for a failing call too.
    F().lastSysinfo = json;
    return F().sysinfoResult;
}

// ---- Directory library ----

void ErrorInit(vs_error* error) { std::memset(error, 0, sizeof *error); }
// Frees the strings, which may be null, and zeroes the record. That makes a second call harmless
// and lets FailWith fill the record again.
void ErrorFini(vs_error* error) {
    std::free(error->message);
    std::free(error->path);
    std::free(error->function);
    std::free(error->data);
    std::memset(error, 0, sizeof *error);
}
int32_t OpenRoot(vaultix_client* client, const char* path, vs_dir** dir, vs_error* error) {
    Enter("vs_io_open_vaultix_dir_cl");
    // The failure name is shorter than the logged one: queue under "open_root", count under the
    // library's name. The path is not checked against the node map.
    FAKE_FAIL("open_root", error);
    *dir = NewDir(Normalize(path), client);
    F().lastRoot = *dir;
    return 0;
}
void SetDirTimeouts(vs_dir* dir, const vs_dir_timeouts* timeouts) {
    Enter("vs_io_vaultix_set_dir_ops_timeout");
    reinterpret_cast<FakeDir*>(dir)->timeouts = *timeouts;
    // Kept here as well as in the directory, so a test can still read the values after the
    // directory is gone.
    F().lastTimeouts = *timeouts;
}
const vs_dir_timeouts* GetDirTimeouts(vs_dir* dir) {
    Enter("vs_io_vaultix_get_dir_timeout");
    // The pointer leads into the directory record and holds until its last put.
    return &reinterpret_cast<FakeDir*>(dir)->timeouts;
}
vs_dir* DirGet(vs_dir* dir) {
    Enter("vs_io_dir_get");
    ++reinterpret_cast<FakeDir*>(dir)->refs;
    return dir;
}
// The last put releases the client reference before deleting the record that names the client. If
// that was the client's last reference too, its destroy function runs from inside this call.
void DirPut(vs_dir* dir) {
    Enter("vs_io_dir_put");
    auto* self = reinterpret_cast<FakeDir*>(dir);
    if (--self->refs > 0) return;
    --F().m_liveDirs;
    ClientPut(self->client);
    delete self;
}
const char* VsStrerror(int32_t code) {
    auto& texts = F().Internal().texts;
    auto [it, added] = texts.emplace(code, "storage code " + std::to_string(code));
    return it->second.c_str();
}
// Looks only at the error record: any code set there counts as an input/output error, and the bare
// return code is ignored.
int32_t ErrorIsIo(int32_t, const vs_error* error) { return error != nullptr && error->code != 0 ? 1 : 0; }

// Ties each slot to its fake. A library function that the storage code starts to use needs its
// line here, or the slot keeps its default.
Storage::Libraries MakeTable() {
    Storage::Libraries t;
    t.qelt_process_init = &ProcessInit;
    t.qelt_signal_set_fatal_handlers = &SetFatalHandlers;
    t.qelt_process_start = &ProcessStart;
    t.qelt_process_terminate = &ProcessTerminate;
    t.qelt_process_wait = &ProcessWait;
    t.qelt_process_fini = &ProcessFini;
    t.qelt_set_log_handler = &SetLogHandler;
    t.qelt_log_lvl = &LogLevel;
    t.qelt_log_terminate = &LogTerminate;
    t.qelt_thread_tls = &ThreadTls;
    t.qelt_move_to_coroutine = &MoveToCoroutine;
    t.qelt_move_from_coroutine = &MoveFromCoroutine;
    t.qelt_co_ctx_set_timeout_ = &SetTimeout;
    t.qelt_co_ctx_set_cancel_fd = &SetCancelFd;
    t.qelt_strerror = &QeltStrerror;
    t.__qelt_malloc = &QeltMalloc;
    t.qelt_bug = &Bug;
    t.qelt_bug_at = &BugAt;
    t.vaultix_client_alloc = &ClientAlloc;
    t.vaultix_client_put = &Put;
    t.vaultix_client_set_host = &SetHost;
    t.vaultix_client_set_host_addresses = &SetHostAddresses;
    t.vaultix_client_set_ident = &SetIdent;
    t.vaultix_client_set_http_proxy = &SetProxy;
    t.vaultix_client_set_renew_auth_fn = &SetRenew;
    t.vaultix_client_load_auth_from_der_blobs = &LoadAuth;
    t.vaultix_get_proc = &GetProc;
    t.vaultix_client_get_stats = &GetStats;
    t.vaultix_client_get_tcp_info = &GetTcpInfo;
    t.vaultix_client_get_unverified_peer = &GetUnverifiedPeer;
    t.vaultix_client_get_way_failure = &GetWayFailure;
    t.vaultix_get_space_usage = &SpaceUsage;
    t.vaultix_client_operation_begin = &OperationBegin;
    t.vaultix_client_operation_succeeded = &OperationSucceeded;
    t.vaultix_sysinfo = &Sysinfo;
    t.vs_error_init = &ErrorInit;
    t.vs_error_fini = &ErrorFini;
    t.vs_io_open_vaultix_dir_cl = &OpenRoot;
    t.vs_io_vaultix_set_dir_ops_timeout = &SetDirTimeouts;
    t.vs_io_vaultix_get_dir_timeout = &GetDirTimeouts;
    t.vs_io_dir_get = &DirGet;
    t.vs_io_dir_put = &DirPut;
    t.vs_strerror = &VsStrerror;
    t.vs_error_is_io = &ErrorIsIo;
    return t;
}

const Storage::Libraries& Table() {
    // Built once on first use and then constant, so successive fakes install the same table
    // address.
    static const Storage::Libraries table = MakeTable();
    return table;
}

} // namespace

FakeStorage::FakeStorage() : m_state(std::make_unique<State>()) {
    g_current = this;
    Node root;
    root.directory = true;
    // The root has to exist from the start, because creating a file looks for its parent
    // directory.
    m_state->nodes["/"] = root;
    m_previous = Storage::SetLibraries(&Table());
}

FakeStorage::~FakeStorage() {
    // The production table is handed back as null and any other earlier table by its pointer, so
    // nested replacements unwind in order.
    Storage::SetLibraries(m_previous == &Storage::ProductionLibraries() ? nullptr : m_previous);
    g_current = nullptr;
    // The record belongs to the thread and outlives this object. Without the reset, a test that
    // ended inside the runtime context would leave the next one there.
    t_record = qelt_thread_rec{};
}

FakeStorage& FakeStorage::Current() { return *g_current; }

// Adds just this node; parents are not created. A node already at the path is replaced.
void FakeStorage::AddDir(const std::string& path) {
    Node node;
    node.directory = true;
    m_state->nodes[Normalize(path)] = node;
}

void FakeStorage::AddFile(const std::string& path, const std::string& data, uint8_t flags,
                          uint64_t mtime10ns) {
    Node node;
    node.data = data;
    node.flags = flags;
    node.mtime10ns = mtime10ns;
    // Replaces the whole node, lock holders included. Open handles find it by path and see the new
    // content at once, which lets a test change a file behind an object's back.
    m_state->nodes[Normalize(path)] = node;
}

bool FakeStorage::Exists(const std::string& path) const { return m_state->nodes.count(Normalize(path)) != 0; }

// A missing file gives the same empty string as an empty one; Exists tells them apart.
std::string FakeStorage::Data(const std::string& path) const {
    auto it = m_state->nodes.find(Normalize(path));
    return it == m_state->nodes.end() ? std::string() : it->second.data;
}

// Entries for one operation are served in the order they were queued, the next one starting when
// the one before is used up.
void FakeStorage::Fail(const std::string& operation, const Failure& failure, int times) {
    std::lock_guard<std::mutex> hold(m_state->lock);
    m_state->failures[operation].push_back({failure, times});
}

int FakeStorage::Calls(const std::string& operation) const {
    std::lock_guard<std::mutex> hold(m_state->lock);
    auto it = m_state->counts.find(operation);
    return it == m_state->counts.end() ? 0 : it->second;
}

// One entry for each logged call in order, with -1 where no descriptor was set.
std::vector<int> FakeStorage::CancelDescriptors(const std::string& operation) const {
    std::lock_guard<std::mutex> hold(m_state->lock);
    auto it = m_state->cancelFds.find(operation);
    return it == m_state->cancelFds.end() ? std::vector<int>() : it->second;
}

// Counts everything logged, entering and leaving the runtime context included, so zero means that
// the libraries were not touched in any counted way.
int FakeStorage::TotalCalls() const {
    std::lock_guard<std::mutex> hold(m_state->lock);
    return static_cast<int>(m_state->log.size());
}

std::vector<std::string> FakeStorage::Log() const {
    std::lock_guard<std::mutex> hold(m_state->lock);
    return m_state->log;
}

// Forgets the calls only: nodes, queued failures and recorded transfer counts stay as they are.
void FakeStorage::ClearLog() {
    std::lock_guard<std::mutex> hold(m_state->lock);
    m_state->log.clear();
    m_state->counts.clear();
    m_state->cancelFds.clear();
    m_outsideContext = 0;
}

FakeStorage::Client& FakeStorage::ClientOf(vaultix_client* handle) { return *handle->state; }

// Plays the library asking for new credentials. Answers -1 if no callback was handed over.
int32_t FakeStorage::Renew(vaultix_client* handle, int32_t reason) {
    const RenewHandOver handOver = handle->state->handOver;
    if (handOver.renew == nullptr) return -1;
    // The library calls back from inside the runtime.
    const qelt_thread_rec saved = t_record;
    t_record.current_coroutine = &g_fakeProcess;
    t_record.process = &g_fakeProcess;
    const int32_t answer = handOver.renew(handle, handOver.storage, reason);
    // Puts the caller's own context back, so a test may call this from inside the runtime as well
    // as from outside.
    t_record = saved;
    return answer;
}

} // namespace StorageFake
