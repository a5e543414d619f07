// A tiny program that the child-process and launcher tests start: it reports what it got (its
// arguments, environment, folder, descriptors, signal state, session, the folder it runs from,
// the name it was started by)
// and does what it is told (exit codes, copying its input, flooding its output, waiting, naming
// the stop signals it takes).
//
//   child_helper COMMAND [ARGS...]
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace {

// Every descriptor of this process: the helper runs one thread, so what is open is what it got.
std::vector<int> OpenDescriptors() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

void PrintDescriptors() {
    std::string line = "fds:";
    for (int fd : OpenDescriptors()) line += std::to_string(fd) + ",";
    std::printf("%s\n", line.c_str());
}

void PrintSignalState() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) {
            line.erase(std::remove(line.begin(), line.end(), '\t'), line.end());
            std::printf("%s\n", line.c_str());
        }
    }
}

std::string OwnFolder() {
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "";
    std::string text(path, static_cast<size_t>(length));
    return text.substr(0, text.rfind('/'));
}

void Inspect() {
    const std::string folder = OwnFolder();
    struct stat st {};
    ::lstat(folder.c_str(), &st);
    std::printf("dir:%s\n", folder.c_str());
    std::printf("dirmode:%o owner:%s\n", st.st_mode & 07777, st.st_uid == ::geteuid() ? "self" : "other");
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        struct stat member {};
        ::lstat(path.c_str(), &member);
        std::string first;
        std::ifstream in(path, std::ios::binary);
        std::getline(in, first);
        if (first.rfind("\x7f"
                        "ELF",
                        0) == 0)
            first = "<program>";
        std::printf("member:%s:%o:%s:%s\n", name.c_str(), member.st_mode & 07777,
                    S_ISREG(member.st_mode) ? "file" : "other", first.c_str());
    }
    const char* libraryPath = std::getenv("LD_LIBRARY_PATH");
    std::printf("ldpath:%s\n", libraryPath != nullptr ? "set" : "unset");
    const char* temporary = std::getenv("TMPDIR");
    std::printf("tmpdir:%s\n", temporary != nullptr ? temporary : "unset");
    char buffer[256];
    size_t input = 0;
    for (ssize_t n; (n = ::read(0, buffer, sizeof buffer)) > 0;) input += static_cast<size_t>(n);
    std::printf("stdin:%zu\n", input);
    PrintDescriptors();
    PrintSignalState();
}

// The launcher's second request.
int SecondRequest() { return SIGRTMIN + 1; }

const char* SignalName(int signal) {
    if (signal == SecondRequest()) return "RT1";
    switch (signal) {
    case SIGINT: return "INT";
    case SIGTERM: return "TERM";
    case SIGHUP: return "HUP";
    case SIGQUIT: return "QUIT";
    default: return "?";
    }
}

// The stop signals and the launcher's second request, blocked so that they wait to be taken.
sigset_t BlockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SecondRequest()}) sigaddset(&signals, signal);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

// Takes the stop signals as they come and names each with its sender: "terminal", "parent" (a
// plain signal of the parent process), "parent-queued:VALUE" (one the parent queued) or "other".
// Ends with 130 once `quietMs` have passed without another after the first (at the latest after
// a minute without any).
int ReportSignals(long quietMs) {
    const sigset_t signals = BlockStopSignals();
    std::printf("pid:%d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    bool taken = false;
    for (;;) {
        const long wait = taken ? quietMs : 60000;
        const timespec timeout{wait / 1000, (wait % 1000) * 1000000};
        siginfo_t info{};
        const int signal = ::sigtimedwait(&signals, &info, &timeout);
        if (signal < 0) {
            if (errno == EINTR) continue;
            return taken ? 130 : 104;
        }
        taken = true;
        const bool parent = info.si_pid == ::getppid();
        const std::string source = info.si_code == SI_KERNEL           ? "terminal"
                                   : parent && info.si_code == SI_USER ? "parent"
                                   : parent && info.si_code == SI_QUEUE
                                       ? "parent-queued:" + std::to_string(info.si_value.sival_int)
                                       : "other";
        std::printf("signal:%s:%s\n", SignalName(signal), source.c_str());
        std::fflush(stdout);
    }
}

// Waits for the first stop signal, then writes `bytes` bytes and ends with `code`.
int FloodOnSignal(long bytes, int code) {
    const sigset_t signals = BlockStopSignals();
    std::printf("pid:%d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    int signal;
    while ((signal = ::sigwaitinfo(&signals, nullptr)) < 0 && errno == EINTR) {
    }
    const std::string block(4096, 'x');
    for (long left = bytes; left > 0; left -= 4096)
        std::fwrite(block.data(), 1, static_cast<size_t>(std::min<long>(left, 4096)), stdout);
    std::fflush(stdout);
    return code;
}

// Leaves a watcher behind that, once this process has been reaped, binds a socket where a later
// process of the same id keeps its logging control endpoint ("kestrin-logging-<uid>/
// logging-control-<pid>" under $XDG_RUNTIME_DIR), as a process that got the id would, and ends.
// Says whether pidfd_open is at hand here.
bool LeaveReapWatcher() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr) return false;
    const int own = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    std::printf("watched:%d pidfd_open:%s\n", static_cast<int>(::getpid()),
                own >= 0          ? "ok"
                : errno == ENOSYS ? "ENOSYS"
                                  : "failed");
    if (own >= 0) ::close(own);
    std::fflush(stdout);
    const pid_t watched = ::getpid();
    const pid_t watcher = ::fork();
    if (watcher < 0) return false;
    if (watcher > 0) return true;
    // Nothing of the launcher's pipes stays open here.
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::close(null);
    const std::string folder = std::string(runtime) + "/kestrin-logging-" + std::to_string(::geteuid());
    const std::string path = folder + "/logging-control-" + std::to_string(watched);
    // A zombie still answers: the id is free once the watched process has been reaped.
    for (int i = 0; i < 60000 && ::kill(watched, 0) == 0; ++i) ::usleep(1000);
    ::mkdir(folder.c_str(), 0700);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) ::_exit(1);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::_exit(fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : 1);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 100;
    if (std::string(argv[1]) == "with-temp") {
        // A folder with a file in the temporary folder ($TMPDIR, else /tmp), as the tool makes
        // them; then the command that follows.
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/kestrin-helper-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return 105;
        std::ofstream(pattern + "/file") << "left\n";
        std::printf("temp:%s\n", pattern.c_str());
        std::fflush(stdout);
        --argc;
        ++argv;
        if (argc < 2) return 0;
    }
    if (std::string(argv[1]) == "with-endpoint") {
        // A listening socket where the tool's logging control endpoint goes under a private
        // $XDG_RUNTIME_DIR ("kestrin-logging-<uid>/logging-control-<pid>"); then the command that
        // follows.
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime == nullptr) return 106;
        const std::string folder = std::string(runtime) + "/kestrin-logging-" + std::to_string(::geteuid());
        ::mkdir(folder.c_str(), 0700);
        const std::string path = folder + "/logging-control-" + std::to_string(::getpid());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) return 106;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 1) != 0)
            return 106;
        std::printf("endpoint:%s\n", path.c_str());
        std::fflush(stdout);
        --argc;
        ++argv;
        if (argc < 2) return 0;
    }
    if (std::string(argv[1]) == "watch-reap") {
        // A watcher for the reaped id (above); then the command that follows.
        if (!LeaveReapWatcher()) return 107;
        --argc;
        ++argv;
        if (argc < 2) return 0;
    }
    const std::string command = argv[1];
    if (command == "args") {
        std::printf("argc:%d\n", argc - 2);
        for (int i = 2; i < argc; ++i) std::printf("arg:[%s]\n", argv[i]);
    } else if (command == "env") {
        for (int i = 2; i < argc; ++i) {
            const char* value = std::getenv(argv[i]);
            std::printf("%s%s%s\n", argv[i], value != nullptr ? "=" : " unset",
                        value != nullptr ? value : "");
        }
    } else if (command == "envlist") {
        for (char** entry = environ; *entry != nullptr; ++entry) std::printf("%s\n", *entry);
    } else if (command == "cwd") {
        char path[4096];
        std::printf("%s\n", ::getcwd(path, sizeof path) != nullptr ? path : "?");
    } else if (command == "fds") {
        PrintDescriptors();
    } else if (command == "origin") {
        // The name the system started this program by ("/dev/fd/N/NAME" when it was started
        // through a folder's descriptor), then the descriptors it got.
        const auto* name = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
        std::printf("execfn:%s\n", name != nullptr ? name : "?");
        PrintDescriptors();
    } else if (command == "signals") {
        PrintSignalState();
    } else if (command == "session") {
        std::printf("own-session:%s\n", ::getsid(0) == ::getpid() ? "yes" : "no");
    } else if (command == "ids") {
        std::printf("pgid:%d sid:%d\n", static_cast<int>(::getpgid(0)), static_cast<int>(::getsid(0)));
    } else if (command == "hold" && argc > 2) {
        // Runs until the fifo at argv[2] has been opened for writing and closed again.
        std::printf("pid:%d\n", static_cast<int>(::getpid()));
        std::fflush(stdout);
        const int fifo = ::open(argv[2], O_RDONLY | O_CLOEXEC);
        if (fifo < 0) return 103;
        char byte;
        while (::read(fifo, &byte, 1) > 0) {
        }
        ::close(fifo);
        std::printf("released\n");
    } else if (command == "exit" && argc > 2) {
        std::printf("exiting with %s\n", argv[2]);
        std::fflush(stdout);
        return std::atoi(argv[2]);
    } else if (command == "raise" && argc > 2) {
        std::fflush(stdout);
        std::signal(std::atoi(argv[2]), SIG_DFL);
        std::raise(std::atoi(argv[2]));
        return 101;
    } else if (command == "cat") {
        char buffer[4096];
        for (ssize_t n; (n = ::read(0, buffer, sizeof buffer)) > 0;)
            std::fwrite(buffer, 1, static_cast<size_t>(n), stdout);
    } else if (command == "stderr" && argc > 2) {
        // The line on standard error, "out" on standard output; then the exit code argv[3].
        std::fprintf(stderr, "%s\n", argv[2]);
        std::printf("out\n");
        if (argc > 3) {
            std::fflush(stdout);
            return std::atoi(argv[3]);
        }
    } else if (command == "flood-both" && argc > 3) {
        // argv[2] lines of argv[3] bytes to each output by turns, each line by one write of its
        // own ("out N " or "err N " and letters), then ends at once, with what it wrote still in
        // the pipes.
        const long length = std::atol(argv[3]);
        for (long i = 0; i < std::atol(argv[2]); ++i) {
            for (const auto& [fd, name] : {std::pair{1, "out"}, std::pair{2, "err"}}) {
                std::string line = std::string(name) + " " + std::to_string(i) + " ";
                line.resize(static_cast<size_t>(length) - 1, fd == 1 ? 'o' : 'e');
                line += '\n';
                for (size_t done = 0; done < line.size();) {
                    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
                    if (n <= 0) return 108;
                    done += static_cast<size_t>(n);
                }
            }
        }
        ::_exit(0);
    } else if (command == "flood-errors") {
        // Writes to standard error until it is ended.
        std::printf("pid:%d\n", static_cast<int>(::getpid()));
        std::fflush(stdout);
        const std::string block(4096, 'e');
        while (::write(2, block.data(), block.size()) > 0) {
        }
        return 109;
    } else if (command == "flood" && argc > 2) {
        const std::string block(4096, 'x');
        for (long left = std::atol(argv[2]); left > 0; left -= 4096)
            std::fwrite(block.data(), 1, static_cast<size_t>(std::min<long>(left, 4096)), stdout);
    } else if (command == "sleep") {
        std::printf("pid:%d\n", static_cast<int>(::getpid()));
        std::fflush(stdout);
        ::sleep(120);
        return 102;
    } else if (command == "nap" && argc > 2) {
        // Lives its full time, then says so.
        ::usleep(static_cast<useconds_t>(std::atol(argv[2])) * 1000);
        std::printf("awake\n");
    } else if (command == "flood-on-signal" && argc > 3) {
        return FloodOnSignal(std::atol(argv[2]), std::atoi(argv[3]));
    } else if (command == "stop-signals" && argc > 2) {
        return ReportSignals(std::atol(argv[2]));
    } else if (command == "inspect") {
        Inspect();
    } else {
        return 100;
    }
    std::fflush(stdout);
    return 0;
}
