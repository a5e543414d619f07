// Shared helpers of the network tests: a temporary folder, a test PKI made with the openssl
// command at first use, a loopback HTTPS server (tests/net/fixtures/https_server.py) and a file
// channel "curl" whose lines a test can read.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/error.h"
#include "net/socket_address.h"
#include "platform/wait.h"
#include "support/descriptors.h"
#include "support/files.h"
#include "support/temp_folder.h"

namespace NetTest {

// A fresh folder under the temporary folder, removed with everything in it.
using TempDir = TestSupport::CheckedTempFolder;

using TestSupport::ReadFile;
using TestSupport::WriteFile;
std::vector<uint8_t> ReadBytes(const std::string& path);
// The bounds a test gives the lookup of a proxy's name: the run's stop, and a deadline far past
// any answer of the test's own resolver.
Platform::WaitBounds LookupBounds();
// Runs `body` and answers the Common::Error it threw (success when it threw nothing).
Common::Error Thrown(const std::function<void()>& body);
// Runs a shell command; answers its standard output. Fails the test when the command fails.
std::string Shell(const std::string& command);

// Certificates made once per test process (EC P-256 keys), in one folder:
//   caA.pem / caA.key, caB.pem / caB.key       two test CAs
//   srvA.pem / srvA.key    signed by A, names IPs 127.0.0.1, 127.0.0.2 and DNS localhost
//   srvB.pem / srvB.key    the same, signed by B
//   srvWrong.pem / .key    signed by A, names only DNS elsewhere.test
//   caClient.pem           a CA whose extended key usage is clientAuth only
//   leafRsa.pem / .key     an RSA-2048 leaf signed by A with SANs and extensions
//   caA.der, caB.der, caClient.der, leafRsa.der    DER forms of those certificates
struct Pki {
    std::string dir;
    std::string Path(const std::string& name) const { return dir + "/" + name; }
};
const Pki& TestPki();

// A fixture script of tests/net/fixtures run with python3: it prints "PORT <n>" when it listens
// and ends when its standard input closes, which the destructor does.
class ScriptServer {
public:
    ScriptServer(const std::string& script, const std::vector<std::string>& arguments);
    ~ScriptServer();
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;
    int Port() const { return m_port; }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_port = 0;
};

// A loopback HTTPS server (https_server.py) with the given certificate and key; with a log file,
// it appends a JSON line (method, path, body) per request to it.
class HttpsServer : public ScriptServer {
public:
    HttpsServer(const std::string& cert, const std::string& key, const std::string& log = "");
    std::string Url() const { return "https://127.0.0.1:" + std::to_string(Port()); }
};

// A loopback plain-HTTP server (https_server.py --plain) with the same routes.
class PlainHttpServer : public ScriptServer {
public:
    PlainHttpServer();
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port()); }
    // The connections it accepted so far, those of these questions left out.
    int Accepts() const;
};

// A CONNECT proxy (connect_proxy.py) that tunnels every target to 127.0.0.1 on the target's port;
// with a user it answers 407 to requests without that user and password. Log() holds one line per
// request: the request line, "|", the decoded Proxy-Authorization value. `more` are further
// arguments of the script (--refuse ANSWER, --established LINE).
class ConnectProxy : public ScriptServer {
public:
    ConnectProxy(const TempDir& dir, const std::string& user = "", const std::string& password = "",
                 const std::vector<std::string>& more = {});
    std::string Log() const;

private:
    std::string m_log;
};

// A port on 127.0.0.1 on which nothing listens (bound, then closed).
uint16_t ClosedPort();

// The bounds of a wait in a test: the process's stop (core/thread/stop_request.h) and no
// deadline; and bounds that only a deadline `milliseconds` from now ends.
Platform::WaitBounds StopBounds();
Platform::WaitBounds Within(int64_t milliseconds);

// The address 127.0.0.1:`port`.
Network::SocketAddress Loopback4(uint16_t port);

// A loopback listener (127.0.0.1 or ::1) on a port of its own; nobody accepts unless the test does.
struct Listener {
    explicit Listener(int backlog = 8, int family = AF_INET);
    ~Listener() { Close(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    void Close();
    // 127.0.0.1:port (an IPv4 listener's).
    Network::SocketAddress Address() const { return Loopback4(port); }
    // The connections made to it so far (each taken and closed).
    int TakeConnections() const;
    // A connection made to it, taken (close-on-exec, with `flags` of accept4 besides) when one
    // comes within `within` (none: only one that is there now); -1 when none came.
    int Accept(std::chrono::milliseconds within = std::chrono::milliseconds(0), int flags = 0) const;

    int fd = -1;
    uint16_t port = 0;
};

// A listener whose accept queue is full and that nobody accepts from: a connection attempt to it
// gets no answer until the system gives up (minutes), as from a node whose packets a firewall
// drops. `full` is false on a kernel that accepts beyond the backlog (the test then skips).
struct SilentListener {
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    Listener listener{0};
    std::vector<int> fillers;
    bool full = false;
};

// The loopback connections to `port` in the given state of /proc/net/tcp ("02": waiting for the
// answer to their SYN).
int ConnectsTo(uint16_t port, const char* state);

// Waits (at most `bound`) until `done` answers true; answers its last answer.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(20));

// Watches the descriptors the network code opens from now on: its TCP connections (neither the
// listeners of this process nor the connections those accepted) and its events (StillOpen lists
// those left open).
TestSupport::DescriptorsOpened ConnectionsOpened();

// Resets the peak resident set of this process to its current size and answers it (KiB); -1 when
// the system does not allow it.
long ResetPeakResidentKiB();
// The peak resident set of this process since the last reset (KiB).
long PeakResidentKiB();

// Tunes the channel "curl" to write into a file of its own at `level`; the destructor blocks the
// channel again.
class CurlLog {
public:
    explicit CurlLog(int level);
    ~CurlLog();
    CurlLog(const CurlLog&) = delete;
    CurlLog& operator=(const CurlLog&) = delete;
    // Everything written so far.
    std::string Text() const;
    // The lines libcurl wrote as it took a resolve entry into its cache ("== Info: Added ..."),
    // in their order.
    std::vector<std::string> AddedEntries() const;

private:
    TempDir m_dir;
    std::string m_file;
};

} // namespace NetTest
