// 500 sequential small HTTPS GETs on one transport (an easy handle the transport keeps between
// requests, with the request's own options set and taken back, over the transport's share: reused
// connection and TLS session, header map, begin and end log checks)
// against the same 500 GETs through one bare libcurl easy handle with the same options. Both talk
// to the same in-process TLS server on loopback. Printed at the end: the ratio of the two
// benchmarks' times, and the median ratio of interleaved rounds (ours and the bare handle's in
// turn, which is what to quote on a loaded machine; NET_BENCH_VERBOSE=1 prints every round,
// NET_BENCH_ROUNDS=N runs N rounds instead of 21).
#include <algorithm>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <curl/curl.h>
#include <filesystem>
#include <linux/perf_event.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "net/http/curl_transport.h"
#include "net/run_names.h"

namespace {

constexpr int kRequests = 500;

void Run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// A CA and a server certificate for 127.0.0.1, made with the openssl command.
struct Pki {
    std::string dir;
    Pki() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/net_bench.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        Run("cd '" + dir + "' && openssl req -x509" + ec +
            " -keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca -addext "
            "basicConstraints=critical,CA:TRUE "
            "2>/dev/null && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > srv.ext && openssl req "
            "-new" +
            ec +
            " -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 2>/dev/null && openssl x509 -req -in srv.csr "
            "-CA "
            "ca.pem -CAkey ca.key -CAcreateserial -days 2 -out srv.pem -extfile srv.ext 2>/dev/null");
    }
    ~Pki() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

// A keep-alive HTTPS/1.1 server answering every request with "hello". One thread serves every
// connection, so that both clients meet the same server thread.
class Server {
public:
    explicit Server(const Pki& pki) {
        m_context = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_file(m_context, (pki.dir + "/srv.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_context, (pki.dir + "/srv.key").c_str(), SSL_FILETYPE_PEM) != 1)
            std::abort();
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_listener, 16) != 0)
            std::abort();
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        std::thread([this] { Loop(); }).detach();
    }
    int Port() const { return m_port; }

private:
    struct Connection {
        int fd;
        SSL* ssl;
        std::string pending;
    };

    void Loop() {
        std::vector<Connection> connections;
        for (;;) {
            std::vector<pollfd> fds{{m_listener, POLLIN, 0}};
            for (const Connection& c : connections) fds.push_back({c.fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents & POLLIN) {
                const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    const int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    SSL* ssl = SSL_new(m_context);
                    SSL_set_fd(ssl, fd);
                    if (SSL_accept(ssl) == 1) {
                        connections.push_back({fd, ssl, {}});
                    } else {
                        SSL_free(ssl);
                        close(fd);
                        ERR_clear_error();
                    }
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                Connection& c = connections[i - 1];
                if (!Serve(c)) {
                    SSL_free(c.ssl);
                    close(c.fd);
                    c.fd = -1;
                    ERR_clear_error();
                }
            }
            std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
        }
    }
    // Reads what arrived and answers each complete request; false when the connection ends.
    static bool Serve(Connection& c) {
        static const char kReply[] =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
        char buffer[4096];
        do {
            const int n = SSL_read(c.ssl, buffer, sizeof buffer);
            if (n <= 0) return false;
            c.pending.append(buffer, static_cast<size_t>(n));
        } while (SSL_pending(c.ssl) > 0);
        size_t end;
        while ((end = c.pending.find("\r\n\r\n")) != std::string::npos) {
            c.pending.erase(0, end + 4);
            SSL_write(c.ssl, kReply, sizeof kReply - 1);
        }
        return true;
    }

    SSL_CTX* m_context;
    int m_listener;
    int m_port = 0;
};

struct Setup {
    Pki pki;
    Server server{pki};
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

// NET_BENCH_NAMES=1: both clients name the server "localhost", and the transport takes it from the
// run's names as the tool's transports do (libcurl is handed the address with each request); else
// both name it by its address.
bool ByName() {
    const char* names = std::getenv("NET_BENCH_NAMES");
    return names != nullptr && std::string(names) == "1";
}
std::string ServerHost() { return ByName() ? "localhost" : "127.0.0.1"; }

// One transport to the server, connected by a first request.
class OurClient {
public:
    OurClient() {
        Setup& setup = Shared();
        auto options = std::make_shared<Http::Curl::GlobalOptions>();
        options->SetCaFile(setup.pki.dir + "/ca.pem");
        if (ByName()) options->SetNames(std::make_shared<Network::RunNames>());
        Http::Curl::TransportFactory factory(options);
        m_transport = factory.CreateTransportWithCredentials(
            Http::ServerAddress("https://" + ServerHost(), setup.server.Port()), {});
        m_request.Path = "/hello";
        m_ok = m_transport->Get(m_request).ResponseCode == 200;
    }
    // kRequests GETs; false when one is not answered as expected.
    bool Run() {
        for (int i = 0; i < kRequests; ++i) {
            const Http::TransportResult result = m_transport->Get(m_request);
            if (result.ResponseCode != 200 || result.Body.size() != 5) m_ok = false;
        }
        return m_ok;
    }

private:
    std::unique_ptr<Http::Transport> m_transport;
    Http::TransportRequest m_request;
    bool m_ok = false;
};

void BM_Transport(benchmark::State& state) {
    OurClient client;
    for (auto _ : state)
        if (!client.Run()) state.SkipWithError("bad answer");
    state.SetItemsProcessed(state.iterations() * kRequests);
}

size_t KeepBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}
size_t KeepHeader(char* data, size_t size, size_t count, void* user) {
    const std::string line(data, size * count);
    const size_t colon = line.find(':');
    if (colon != std::string::npos)
        (*static_cast<std::map<std::string, std::string>*>(user))[line.substr(0, colon)] =
            line.substr(colon + 1);
    return size * count;
}

// One easy handle with the transport's options, connected by a first request.
class BareClient {
public:
    BareClient()
        : m_curl(curl_easy_init()), m_ca(Shared().pki.dir + "/ca.pem"),
          m_url("https://" + ServerHost() + "/hello") {
        curl_easy_setopt(m_curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT, 20L);
        curl_easy_setopt(m_curl, CURLOPT_TIMEOUT, 120L);
        curl_easy_setopt(m_curl, CURLOPT_URL, m_url.c_str());
        curl_easy_setopt(m_curl, CURLOPT_PORT, static_cast<long>(Shared().server.Port()));
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, KeepBody);
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &m_body);
        curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, KeepHeader);
        curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, &m_headers);
        curl_easy_setopt(m_curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(m_curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(m_curl, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(m_curl, CURLOPT_CAINFO, m_ca.c_str());
        curl_easy_setopt(m_curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(m_curl, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(m_curl, CURLOPT_PROXY, "");
        m_ok = curl_easy_perform(m_curl) == CURLE_OK;
    }
    ~BareClient() { curl_easy_cleanup(m_curl); }
    bool Run() {
        for (int i = 0; i < kRequests; ++i) {
            m_body.clear();
            m_headers.clear();
            long status = 0;
            if (curl_easy_perform(m_curl) != CURLE_OK ||
                curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200 ||
                m_body.size() != 5)
                m_ok = false;
        }
        return m_ok;
    }

private:
    CURL* m_curl;
    std::string m_ca;
    std::string m_url;
    std::string m_body;
    std::map<std::string, std::string> m_headers;
    bool m_ok = false;
};

void BM_BareCurl(benchmark::State& state) {
    BareClient client;
    for (auto _ : state)
        if (!client.Run()) state.SkipWithError("bad answer");
    state.SetItemsProcessed(state.iterations() * kRequests);
}

BENCHMARK(BM_Transport)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Prints the usual table, then the transport's times over the bare handle's (the medians when
// the run has repetitions). Real time includes the server's share; CPU time is the client thread's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (!run.aggregate_name.empty() && run.aggregate_name != "median") continue;
            const std::string name = run.run_name.function_name;
            m_real[name] = run.GetAdjustedRealTime();
            m_cpu[name] = run.GetAdjustedCPUTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (m_real.count("BM_Transport") == 0 || m_real.count("BM_BareCurl") == 0) return;
        std::printf("%d GETs: transport %.2f ms (CPU %.2f ms), bare libcurl handle %.2f ms (CPU %.2f ms): "
                    "ratio %.3f (CPU %.3f)\n",
                    kRequests, m_real["BM_Transport"], m_cpu["BM_Transport"], m_real["BM_BareCurl"],
                    m_cpu["BM_BareCurl"], m_real["BM_Transport"] / m_real["BM_BareCurl"],
                    m_cpu["BM_Transport"] / m_cpu["BM_BareCurl"]);
    }

private:
    std::map<std::string, double> m_real;
    std::map<std::string, double> m_cpu;
};

// Counts the user-space instructions of the calling thread (not disturbed by the machine's load);
// unavailable where the kernel refuses performance counters.
class InstructionCounter {
public:
    InstructionCounter() {
        perf_event_attr attr{};
        attr.type = PERF_TYPE_HARDWARE;
        attr.size = sizeof attr;
        attr.config = PERF_COUNT_HW_INSTRUCTIONS;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        m_fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
    }
    ~InstructionCounter() {
        if (m_fd >= 0) close(m_fd);
    }
    bool Available() const { return m_fd >= 0; }
    uint64_t Read() const {
        uint64_t value = 0;
        if (m_fd < 0 || read(m_fd, &value, sizeof value) != sizeof value) return 0;
        return value;
    }

private:
    int m_fd;
};

// Rounds of kRequests GETs, ours and the bare handle's in turn, so that a change of the machine's
// load hits both alike; answers the median of the per-round ratios of wall and thread CPU time.
void Interleaved(int rounds) {
    OurClient ours;
    BareClient bare;
    std::vector<double> wall;
    std::vector<double> cpu;
    std::vector<double> instructions;
    InstructionCounter counter;
    struct Sample {
        double ms, cpuMs, instructions;
    };
    auto measure = [&counter](auto& client, Sample& sample) {
        timespec c0, c1;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
        const uint64_t i0 = counter.Read();
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = client.Run();
        sample.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        sample.instructions = static_cast<double>(counter.Read() - i0);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
        sample.cpuMs = (c1.tv_sec - c0.tv_sec) * 1e3 + (c1.tv_nsec - c0.tv_nsec) / 1e6;
        return ok;
    };
    for (int i = 0; i < rounds; ++i) {
        Sample a{}, b{};
        // Every other round the bare handle goes first.
        const bool ok =
            i % 2 == 0 ? measure(ours, a) && measure(bare, b) : measure(bare, b) && measure(ours, a);
        if (!ok) {
            std::printf("interleaved run: a request failed\n");
            return;
        }
        if (std::getenv("NET_BENCH_VERBOSE"))
            std::printf("round %d: ours %.2f ms (cpu %.2f), bare %.2f ms (cpu %.2f)\n", i, a.ms, a.cpuMs,
                        b.ms, b.cpuMs);
        wall.push_back(a.ms / b.ms);
        cpu.push_back(a.cpuMs / b.cpuMs);
        if (b.instructions > 0) instructions.push_back(a.instructions / b.instructions);
    }
    auto median = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    std::printf(
        "interleaved, %d rounds of %d GETs each, median ratio transport / bare libcurl handle: wall %.3f, "
        "client thread CPU %.3f",
        rounds, kRequests, median(wall), median(cpu));
    if (counter.Available() && !instructions.empty())
        std::printf(", client thread user-space instructions %.3f", median(instructions));
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // NET_BENCH_ROUNDS: another number of interleaved rounds (a profile needs a few only).
    const char* rounds = std::getenv("NET_BENCH_ROUNDS");
    Interleaved(rounds != nullptr && std::atoi(rounds) > 0 ? std::atoi(rounds) : 21);
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
