/*
 * Gives the network tests loopback peers to talk to and probes to watch the process with.
 * Certificates come from the openssl command and go to python3 servers, whose constructors return
 * once the child has printed its port and whose destructors end it through its standard input.
 * Sockets made here stand in for hosts that refuse, stay silent or accept on demand. The probes
 * read /proc for connection states and peak memory, and the log channel writes to a file while its
 * CurlLog lives. Listener reports a failed setup as a test expectation and goes on; the servers
 * throw.
 */
#include "support.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/thread/stop_request.h"
#include "logging/channel_config.h"
#include "logging/log_api.h"
#include "logging/logging.h"
#include "platform/socket.h"
#include "support/temp_folder.h"

namespace NetTest {

std::vector<uint8_t> ReadBytes(const std::string& path) {
    const std::string text = ReadFile(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string Shell(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // pclose returns the wait status, so an exit code other than 0 and a death by signal both
    // count as failure. Standard error is not captured here; it goes where the command sends it.
    const int status = pclose(pipe);
    if (status != 0) throw std::runtime_error("command failed: " + command);
    return out;
}

namespace {

// Order matters: the CAs come first because each leaf is signed with its issuer's .pem and .key,
// and the DER copies come last because they are converted from the finished .pem files. The single
// quotes let the folder's path contain spaces.
void MakePki(const std::string& dir) {
    const std::string d = "'" + dir + "'";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // `extra` is appended straight after "cRLSign", so it has to be empty or begin with a space.
    // With openssl's messages discarded, a failure shows only as the exception Shell throws.
    auto ca = [&](const std::string& name, const std::string& cn, const std::string& extra) {
        Shell("cd " + d + " && openssl req -x509" + ec + " -keyout " + name + ".key -out " + name +
              ".pem -days 30 -subj '/CN=" + cn +
              "' -addext basicConstraints=critical,CA:TRUE -addext "
              "keyUsage=critical,keyCertSign,cRLSign" +
              extra + " 2>/dev/null");
    };
    ca("caA", "Kestrin Test CA A", "");
    ca("caB", "Kestrin Test CA B", "");
    ca("caClient", "Kestrin Client CA", " -addext extendedKeyUsage=clientAuth");
    auto leaf = [&](const std::string& name, const std::string& issuer, const std::string& san,
                    const std::string& keyOptions) {
        // The subject alternative names are not in the signing request: they reach the certificate
        // through -extfile when the CA signs it, so this file must exist before the second openssl
        // command runs.
        WriteFile(dir + "/" + name + ".ext", "subjectAltName=" + san +
                                                 "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n"
                                                 "keyUsage=critical,digitalSignature,keyEncipherment\n");
        Shell("cd " + d + " && openssl req -new" + keyOptions + " -keyout " + name + ".key -out " + name +
              ".csr -subj '/C=DE/O=Kestrin Tests/CN=" + name + "' 2>/dev/null && openssl x509 -req -in " +
              name + ".csr -CA " + issuer + ".pem -CAkey " + issuer + ".key -CAcreateserial -days 30 -out " +
              name + ".pem -extfile " + name + ".ext 2>/dev/null");
    };
    leaf("srvA", "caA", "IP:127.0.0.1,IP:127.0.0.2,DNS:localhost", ec);
    leaf("srvB", "caB", "IP:127.0.0.1,DNS:localhost", ec);
    leaf("srvWrong", "caA", "DNS:elsewhere.test", ec);
    leaf("leafRsa", "caA", "DNS:one.test,DNS:two.test", " -newkey rsa:2048 -nodes");
    for (const char* name : {"caA", "caB", "caClient", "leafRsa"})
        Shell("cd " + d + " && openssl x509 -in " + std::string(name) + ".pem -outform DER -out " + name +
              ".der");
}

} // namespace

const Pki& TestPki() {
    static TempDir* dir = nullptr;
    static Pki pki;
    static std::once_flag once;
    // The folder's path is published only after MakePki has returned. If it throws, call_once
    // stays unset and the next caller tries again; other threads that call meanwhile wait for the
    // outcome.
    std::call_once(once, [] {
        dir = new TempDir(); // kept until exit
        MakePki(dir->Path());
        pki.dir = dir->Path();
        std::atexit([] { delete dir; });
    });
    return pki;
}

ScriptServer::ScriptServer(const std::string& script, const std::vector<std::string>& arguments) {
    int in[2];
    int out[2];
    // Close-on-exec matters for the shutdown: a child that inherited the write end of its own
    // standard input, or of another server's, would keep that pipe open, and the script would not
    // see the end of input. The copies dup2 makes below do not carry the flag and so survive the
    // exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> words = {"python3", "-B", std::string(KESTRIN_NET_FIXTURES) + "/" + script};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in `words`, which must not grow or change from here on.
    // The array is finished before fork, so the child has nothing to allocate.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        execvp(argv[0], argv.data());
        // Reached only when the exec failed. _exit skips the exit handlers copied from the parent,
        // among them the one that deletes the certificate folder the parent still uses.
        _exit(127);
    }
    // Without closing the parent's copy of the output's write end, the read loop below would never
    // see the end of the pipe when the script dies before it prints a line.
    close(in[0]);
    close(out[1]);
    m_stdin = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    // The loop also stops at the end of the pipe, so a script that failed to start leaves an empty
    // or different line. The destructor does not run for a constructor that throws, so the pipe is
    // closed and the child reaped here.
    if (line.rfind("PORT ", 0) != 0) {
        close(m_stdin);
        waitpid(m_pid, nullptr, 0);
        throw std::runtime_error("the test server " + script + " did not start");
    }
    // "PORT 8443" gives 8443: the prefix is five characters long.
    m_port = std::stoi(line.substr(5));
}

ScriptServer::~ScriptServer() {
    // The close has to come before the wait: the script ends on the end of its input, so waiting
    // first would block for good.
    close(m_stdin);
    int status = 0;
    waitpid(m_pid, &status, 0);
}

HttpsServer::HttpsServer(const std::string& cert, const std::string& key, const std::string& log)
    : ScriptServer("https_server.py",
                   log.empty() ? std::vector<std::string>{"--cert", cert, "--key", key}
                               : std::vector<std::string>{"--cert", cert, "--key", key, "--log", log}) {}

PlainHttpServer::PlainHttpServer() : ScriptServer("https_server.py", {"--plain"}) {}

int PlainHttpServer::Accepts() const {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(Port()));
    std::string reply;
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // An HTTP/1.0 request without keep-alive, so the server is to close the connection after
        // the reply; the loop below reads until that close.
        const std::string request = "GET /stats HTTP/1.0\r\n\r\n";
        if (send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            ssize_t n;
            while ((n = recv(s, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
        }
    }
    close(s);
    const std::string key = "\"others\": ";
    const size_t at = reply.find(key);
    if (at == std::string::npos) throw std::runtime_error("no statistics from the plain server: " + reply);
    // stoi stops at the first character that is no digit: `"others": 3, ...` gives 3.
    return std::stoi(reply.substr(at + key.size()));
}

namespace {

// A free function because the base class is constructed before m_log, so the log's path has to be
// worked out separately for the script and for the member; both must name the same file. An empty
// user leaves the password out too.
std::vector<std::string> ConnectProxyArguments(const TempDir& dir, const std::string& user,
                                               const std::string& password,
                                               const std::vector<std::string>& more) {
    std::vector<std::string> arguments{"--log", dir.File("proxy.log")};
    if (!user.empty()) arguments.insert(arguments.end(), {"--user", user, "--password", password});
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

} // namespace

ConnectProxy::ConnectProxy(const TempDir& dir, const std::string& user, const std::string& password,
                           const std::vector<std::string>& more)
    : ScriptServer("connect_proxy.py", ConnectProxyArguments(dir, user, password, more)),
      m_log(dir.File("proxy.log")) {}

std::string ConnectProxy::Log() const { return ReadFile(m_log); }

Platform::WaitBounds LookupBounds() { return Common::RunBounds(Platform::Deadline::After(30000)); }

Common::Error Thrown(const std::function<void()>& body) {
    try {
        // Only Common::Error is turned into a result; an exception of another type passes through
        // to the test.
        body();
    } catch (const Common::Error& error) {
        return error;
    }
    return {};
}

Platform::WaitBounds StopBounds() { return Common::RunBounds(Platform::Deadline::Never()); }

Platform::WaitBounds Within(int64_t milliseconds) {
    return Platform::WaitBounds(Platform::NeverSignalled(), Platform::Deadline::After(milliseconds));
}

uint16_t ClosedPort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still zero here, which lets the system choose a free one. Only getsockname tells
    // which, so it has to be asked before the socket is closed.
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

Network::SocketAddress Loopback4(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return Network::SocketAddress(&a, sizeof a);
}

Listener::Listener(int backlog, int family) : fd(Platform::CreateSocket(family, SOCK_STREAM, 0)) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "listener: " << errno;
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "listener: " << errno;
    }
    EXPECT_EQ(::listen(fd, backlog), 0) << "listener: " << errno;
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0) << "listener: " << errno;
    // Port zero was bound above, so the system's choice is read back, from the field of the family
    // in use.
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

void Listener::Close() {
    if (fd >= 0) Platform::CloseSocket(fd);
    // Makes a second Close do nothing, as when the destructor follows an explicit one; otherwise
    // it could close a descriptor that has since got the same number.
    fd = -1;
}

int Listener::TakeConnections() const {
    int taken = 0;
    for (int c; (c = Accept()) >= 0; ++taken) Platform::CloseSocket(c);
    return taken;
}

int Listener::Accept(std::chrono::milliseconds within, int flags) const {
    pollfd incoming{fd, POLLIN, 0};
    // Polling first keeps accept4 from blocking when nobody has connected. A timeout and a poll
    // error both give -1, which is also what ends the loop in TakeConnections.
    if (::poll(&incoming, 1, static_cast<int>(within.count())) != 1) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | flags);
}

SilentListener::SilentListener() {
    const Network::SocketAddress address = listener.Address();
    // Linux still queues one connection with a backlog of 0, so an early attempt succeeds and a
    // later one times out, which shows the queue is full. Sixteen attempts of 200 ms bound the
    // setup to about 3.2 s.
    for (int i = 0; i < 16 && !full; ++i) {
        const int s = Platform::CreateSocket(AF_INET, SOCK_STREAM, 0);
        if (Platform::ConnectWithin(s, address.Data(), address.Length(), Within(200)) == ETIMEDOUT)
            full = true;
        // Kept open whether it connected or not: the queued connections are what keeps the
        // listener full.
        fillers.push_back(s);
    }
}

SilentListener::~SilentListener() {
    for (int s : fillers) Platform::CloseSocket(s);
}

int ConnectsTo(uint16_t port, const char* state) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    char remote[16];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, current;
        fields >> slot >> local >> peer >> current;
        if (peer == remote && current == state) ++count;
    }
    return count;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The condition is asked before the clock, so even a bound of zero tests it once.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

namespace {

// The local port of socket `fd` (0 when it has none or is no IPv4 or IPv6 socket).
uint16_t LocalPort(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
    return 0;
}

int SocketOption(int fd, int option) {
    // A descriptor that is no socket gives -1, so it is not mistaken for a listener, whose
    // SO_ACCEPTCONN is 1.
    int value = -1;
    socklen_t length = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 ? value : -1;
}

} // namespace

TestSupport::DescriptorsOpened ConnectionsOpened() {
    // The stop request's descriptor is made on first use and kept for the life of the process:
    // made before, so that a wait that first polls it is not taken for one that leaks.
    (void)Common::StopRequestDescriptor();
    return TestSupport::DescriptorsOpened([](int fd, const std::string& object) {
        if (object == "anon_inode:[eventfd]") return true;
        if (!TestSupport::TcpConnection(fd, object)) return false;
        // A connection one of this process's listeners accepted has that listener's port.
        const uint16_t port = LocalPort(fd);
        // With a listener on port 40001, the connection it accepted also has local port 40001 and
        // is left out, while the client's end has a port of its own and is counted. The listener
        // must still be open at this point to be recognised.
        for (const auto& [other, what] : TestSupport::OpenObjects()) {
            if (other != fd && what.rfind("socket:[", 0) == 0 && SocketOption(other, SO_ACCEPTCONN) == 1 &&
                LocalPort(other) == port) {
                return false;
            }
        }
        return true;
    });
}

namespace {

// `field` includes the colon, since the number is read right after it: "VmHWM:   5120 kB" gives
// 5120, as stol skips the blanks and stops before the unit. A missing field gives -1.
long StatusKiB(const char* field) {
    std::istringstream status(ReadFile("/proc/self/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

} // namespace

long ResetPeakResidentKiB() {
    // Writing 5 to clear_refs sets the peak back to the current resident set.
    const int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const bool reset = write(fd, "5", 1) == 1;
    close(fd);
    return reset ? StatusKiB("VmHWM:") : -1;
}

long PeakResidentKiB() { return StatusKiB("VmHWM:"); }

CurlLog::CurlLog(int level) : m_file(m_dir.File("cvt_curl.log")) {
    static Logging::ErrorFormatter formatter;
    Logging::FileConfig config(m_file, true, 0x1000000, false);
    config.level = level;
    void* flat = config.ToCStruct();
    log_tune_channel("curl", flat);
    log_free(flat);
}

CurlLog::~CurlLog() {
    // Runs before the members are destroyed, so the channel is blocked before the folder with its
    // log file is removed.
    Logging::NullConfig config;
    config.level = BLOCKED;
    void* flat = config.ToCStruct();
    log_tune_channel("curl", flat);
    log_free(flat);
}

std::string CurlLog::Text() const {
    log_flush();
    return ReadFile(m_file);
}

std::vector<std::string> CurlLog::AddedEntries() const {
    const std::string text = Text();
    std::vector<std::string> lines;
    // Each entry runs from the marker up to the line's end, without the CR or LF. In a last line
    // with no line end the length becomes huge and substr cuts it at the end of the text.
    for (size_t at = text.find("== Info: Added "); at != std::string::npos;
         at = text.find("== Info: Added ", at + 1))
        lines.push_back(text.substr(at, text.find_first_of("\r\n", at) - at));
    return lines;
}

} // namespace NetTest
