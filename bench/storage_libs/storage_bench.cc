// 256 MiB written then read back through the storage libraries (16 MiB calls, one kept-alive
// mutual-TLS connection) against the curl command doing the same requests of the storage
// protocol: open, 16 uploads of 16 MiB in one curl process, 16 downloads in another, close, each
// request that changes state with a request identifier of its own as the libraries send. Both use
// the testbed's storage server and the account's certificate; the ratio is printed at the end.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "storage_abi/vessa3.h"

namespace {

// This is 16 * 1048576 = 16777216 bytes. It has to fit in int32_t, because the results of pwrite
// and pread are compared with it as int32_t, and it has to be a multiple of 8, because Piece()
// fills its buffer eight bytes at a time.
constexpr uint32_t kPiece = 16u << 20;
constexpr int kPieces = 16; // 256 MiB
// The trailing slash matters: callers append the operation name directly, as in "open?path=...".
constexpr const char* kBase = "https://storage.kestrin.example/vxs/1/";

qelt_process g_process{};
// The certificate and private key in DER form. LoadAccount fills them before any benchmark runs
// and Renew hands them to the client.
std::vector<uint8_t> g_cert, g_key;

// The content of every upload of both benchmarks. The static is filled on the first call only, and
// the fixed seed gives the same bytes in each run.
const std::vector<uint8_t>& Piece() {
    static const std::vector<uint8_t> piece = [] {
        std::vector<uint8_t> p(kPiece);
        std::mt19937_64 random(7);
        for (size_t i = 0; i < p.size(); i += 8) {
            const uint64_t v = random();
            std::memcpy(p.data() + i, &v, 8);
        }
        return p;
    }();
    return piece;
}

// Reads the certificate and key from one PEM file into g_cert and g_key. False when the variable
// is unset, the file cannot be opened or either part is missing; the two vectors are then left
// empty.
bool LoadAccount() {
    const char* path = std::getenv("KESTRIN_TESTBED_ACCOUNT_CERT");
    if (path == nullptr) return false;
    BIO* bio = BIO_new_file(path, "r");
    if (bio == nullptr) return false;
    X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    // Back to the start of the file, so that the key is found even when it stands before the
    // certificate.
    BIO_reset(bio);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    const bool ok = x509 != nullptr && key != nullptr;
    if (ok) {
        // With a null pointer i2d_X509 allocates the buffer itself and returns its length; the
        // buffer is then ours to free.
        unsigned char* der = nullptr;
        int n = i2d_X509(x509, &der);
        g_cert.assign(der, der + n);
        OPENSSL_free(der);
        // Null again, or i2d_PrivateKey would write into the buffer just freed instead of
        // allocating one.
        der = nullptr;
        n = i2d_PrivateKey(key, &der);
        g_key.assign(der, der + n);
        OPENSSL_free(der);
    }
    // Both free functions accept null, so this also covers a file where only one part was found.
    X509_free(x509);
    EVP_PKEY_free(key);
    return ok;
}

// The callback BM_StorageLibraries registers for the client's authentication; it answers the
// result of the load. The key is declared as RSA, so the account file is expected to hold an RSA
// key.
int32_t Renew(vaultix_client* client, void*, int32_t) {
    return vaultix_client_load_auth_from_der_blobs(client, g_cert.data(),
                                                   static_cast<uint32_t>(g_cert.size()), g_key.data(),
                                                   static_cast<uint32_t>(g_key.size()), VAULTIX_KEY_RSA);
}

// CPU seconds of the testbed's server process (the benchmark's parent) and of this process and
// its children, to show where the time goes.
double ServerCpu() {
    FILE* f = std::fopen(("/proc/" + std::to_string(getppid()) + "/stat").c_str(), "r");
    if (f == nullptr) return 0;
    char text[2048] = {0};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    // The command name may itself contain spaces and parentheses, so only the last ')' surely ends
    // it: in "12 (a) b) S 1" the fields go on at "S".
    const char* p = std::strrchr(text, ')'); // the fields after the command name
    unsigned long utime = 0, stime = 0;
    // p + 2 skips ") " and lands on the state letter, field 3. Eleven fields are read and dropped
    // (3 to 13), then come utime (14) and stime (15). Dropped fields do not count in sscanf's
    // result, hence 2.
    if (p == nullptr ||
        std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
        return 0;
    }
    // The kernel gives these times in clock ticks: 250 ticks at 100 per second are 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}
// RUSAGE_CHILDREN covers only children that have been waited for. Curl() ends with pclose, which
// waits, so each finished curl process is included.
double ClientCpu() {
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) +
           seconds(children.ru_stime);
}

// Call it right after the timed loop with the readings taken right before it. kAvgIterations
// divides by the iteration count: 6 s over 3 iterations shows as 2 s.
void CpuCounters(benchmark::State& state, double server_start, double client_start) {
    state.counters["server_cpu_s"] =
        benchmark::Counter(ServerCpu() - server_start, benchmark::Counter::kAvgIterations);
    state.counters["client_cpu_s"] =
        benchmark::Counter(ClientCpu() - client_start, benchmark::Counter::kAvgIterations);
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Each timed iteration opens the file, writes 16 pieces, reads them back and closes it. Client and
// directory are set up once outside the loop, so the iterations share them. The library calls
// stand between qelt_move_to_coroutine and qelt_move_from_coroutine, which must stay paired.
void BM_StorageLibraries(benchmark::State& state) {
    std::vector<uint8_t> back(kPiece);
    double write_s = 0, read_s = 0;
    qelt_move_to_coroutine(&g_process);
    vaultix_client* client = vaultix_client_alloc();
    vaultix_client_set_host(client, "storage.kestrin.example:443");
    vaultix_client_set_renew_auth_fn(client, Renew, nullptr, nullptr, nullptr);
    vs_error error;
    vs_error_init(&error);
    vs_dir* dir = nullptr;
    if (vs_io_open_vaultix_dir_cl(client, "/1", &dir, &error) != 0) state.SkipWithError("cannot open /1");
    const double server_start = ServerCpu(), client_start = ClientCpu();
    for (auto _ : state) {
        if (dir == nullptr) break;
        vs_file* file = nullptr;
        if (dir->ops.open_file(dir, "bench-lib.bin", VS_O_RDWR | VS_O_CREAT, &file, &error) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kPieces; ++i) {
            // A short write counts as a failure too. The offset is computed in 64 bits; the last
            // one is 15 * 16777216 = 251658240.
            if (file->ops.pwrite(file, 0, Piece().data(), kPiece, int64_t{i} * kPiece, &error) !=
                int32_t(kPiece)) {
                state.SkipWithError("write failed");
            }
        }
        write_s += Seconds(start);
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < kPieces; ++i) {
            if (file->ops.pread(file, back.data(), kPiece, int64_t{i} * kPiece, &error) != int32_t(kPiece)) {
                state.SkipWithError("read failed");
            }
        }
        read_s += Seconds(start);
        benchmark::DoNotOptimize(back.data());
        file->ops.close(file, &error);
    }
    // Taken before the comparison and the unlink, so that their CPU time is not counted.
    CpuCounters(state, server_start, client_start);
    // Each read overwrites the buffer, so this compares the last piece read in the last iteration.
    if (std::memcmp(back.data(), Piece().data(), kPiece) != 0) state.SkipWithError("read back differs");
    if (dir != nullptr) dir->ops.unlink_file(dir, "bench-lib.bin", &error);
    vs_error_fini(&error);
    vs_io_dir_put(dir);
    vaultix_client_put(client);
    qelt_move_from_coroutine();
    // The factor 2 counts the bytes written and the bytes read: 512 MiB per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kPieces * kPiece);
    state.counters["write_s"] = benchmark::Counter(write_s, benchmark::Counter::kAvgIterations);
    state.counters["read_s"] = benchmark::Counter(read_s, benchmark::Counter::kAvgIterations);
}

// The options every request of a curl command line starts with (also after each --next).
std::string CurlOptions() {
    // The variable is set here, since main leaves before the benchmarks when LoadAccount does not
    // find it.
    const std::string cert = std::getenv("KESTRIN_TESTBED_ACCOUNT_CERT");
    // --fail turns HTTP error answers into a non-zero exit status, which Curl() checks. The empty
    // Expect header keeps curl from asking for "100 Continue" before large uploads. The trailing
    // space lets callers append arguments directly.
    return "-sS --fail --http1.1 --cert '" + cert + "' -H 'X-VXS-Proto: 1' -H 'Expect:' ";
}

// A new request identifier header, as the libraries send with each request that changes state:
// 32 lower-case hexadecimal digits, 128 random bits.
std::string RequestId() {
    static std::mt19937_64 random(std::random_device{}());
    // Two numbers of 16 digits and the terminating null. The zero padding keeps the length fixed:
    // 255 becomes 00000000000000ff.
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    return "-H 'X-VXS-Request: " + std::string(text) + "' ";
}

// Runs a curl command line; answers its standard output.
std::string Curl(const std::string& args, bool* ok) {
    // ok is only ever cleared here, never set to true, so a caller can pass one flag through
    // several calls and test it once at the end.
    const std::string command = "curl " + CurlOptions() + args;
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    if (pipe == nullptr) {
        *ok = false;
        return out;
    }
    // The output is read to its end before pclose, so that curl can write all of it and finish.
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    *ok = pclose(pipe) == 0 && *ok;
    return out;
}

// Each iteration starts four curl processes: open, all uploads, all downloads, close. Process
// start and connection setup are therefore part of the measured time. The file to upload is
// written once, before the loop.
void BM_CurlCommand(benchmark::State& state) {
    // An array, not a pointer to a literal, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/storage-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string piece_path = std::string(dir) + "/piece";
    FILE* f = std::fopen(piece_path.c_str(), "wb");
    std::fwrite(Piece().data(), 1, kPiece, f);
    std::fclose(f);
    double write_s = 0, read_s = 0;
    const double server_start = ServerCpu(), client_start = ClientCpu();
    for (auto _ : state) {
        bool ok = true;
        const std::string opened = Curl(RequestId() + "-X POST '" + std::string(kBase) +
                                            "open?path=%2F1%2Fbench-curl.bin&flags=258'",
                                        &ok);
        const size_t at = opened.find("\"fh\": \"");
        if (!ok || at == std::string::npos) {
            state.SkipWithError("open failed");
            break;
        }
        // The searched text is 7 characters long, so the handle starts at at + 7 and runs to the
        // next quote. In {"fh": "ab1"} at is 1, the handle starts at 8, the quote is at 11, and
        // the length is 11 - 1 - 7 = 3.
        const std::string fh = opened.substr(at + 7, opened.find('"', at + 7) - at - 7);
        std::string uploads, downloads;
        for (int i = 0; i < kPieces; ++i) {
            const std::string off = std::to_string(int64_t{i} * kPiece);
            // Each upload its own identifier: one curl process, the options again after --next
            // (which keeps the connection).
            if (i > 0) uploads += " --next " + CurlOptions();
            uploads += RequestId() + "-T '" + piece_path + "' '" + kBase + "write?fh=" + fh + "&off=" + off +
                       "' -o /dev/null";
            // Reads carry no request identifier, so one set of options serves all the URLs without
            // --next. Each URL needs its own -o, or its piece would go to standard output and be
            // collected by Curl().
            downloads += " '" + std::string(kBase) + "read?fh=" + fh + "&off=" + off +
                         "&len=" + std::to_string(kPiece) + "' -o /dev/null";
        }
        auto start = std::chrono::steady_clock::now();
        Curl(uploads, &ok);
        write_s += Seconds(start);
        start = std::chrono::steady_clock::now();
        Curl(downloads, &ok);
        read_s += Seconds(start);
        Curl(RequestId() + "-X POST '" + std::string(kBase) + "close?fh=" + fh + "' -o /dev/null", &ok);
        if (!ok) state.SkipWithError("a curl command failed");
    }
    CpuCounters(state, server_start, client_start);
    // A flag of its own for the cleanup, whose result is not reported.
    bool ok = true;
    Curl(RequestId() + "-X POST '" + std::string(kBase) + "unlink?path=%2F1%2Fbench-curl.bin' -o /dev/null",
         &ok);
    // The file goes first, since rmdir removes only an empty directory.
    unlink(piece_path.c_str());
    rmdir(dir);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kPieces * kPiece);
    state.counters["write_s"] = benchmark::Counter(write_s, benchmark::Counter::kAvgIterations);
    state.counters["read_s"] = benchmark::Counter(read_s, benchmark::Counter::kAvgIterations);
}

// Real time, because much of the work happens in the server and in curl processes, which this
// thread's CPU time would miss. Keep both lines alike, or the ratio compares different things.
BENCHMARK(BM_StorageLibraries)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlCommand)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints the usual table, then the libraries' time over curl's for the same work: of the one run
// each, or with --benchmark_repetitions (best with --benchmark_enable_random_interleaving=true,
// which runs the repetitions of the two in turn, so that a change of the machine's load hits both
// alike) of the medians.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            // The function name alone, without suffixes such as "/iterations:3/real_time", so that
            // Finalize can look it up.
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") m_medians[name] = run.GetAdjustedRealTime();
            } else {
                // With repetitions the last one stays here; the medians are then preferred.
                m_times[name] = run.GetAdjustedRealTime();
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // Medians are used only when both benchmarks have one, so a median is never divided by a
        // single run. When either time is missing, as after an error or with a filter, no ratio is
        // printed. 900 ms against 600 ms gives 1.50; below 1 the libraries are faster.
        const bool medians =
            m_medians.count("BM_StorageLibraries") != 0 && m_medians.count("BM_CurlCommand") != 0;
        auto& times = medians ? m_medians : m_times;
        if (times.count("BM_StorageLibraries") != 0 && times.count("BM_CurlCommand") != 0) {
            std::printf("storage libraries / curl, 256 MiB written and read%s: %.0f ms / %.0f ms = %.2f\n",
                        medians ? " (medians of the repetitions)" : "", times["BM_StorageLibraries"],
                        times["BM_CurlCommand"], times["BM_StorageLibraries"] / times["BM_CurlCommand"]);
        }
    }

private:
    std::map<std::string, double> m_times;
    std::map<std::string, double> m_medians;
};

} // namespace

// The account comes first, since Renew and CurlOptions depend on it. The process must be started
// before the benchmarks, because BM_StorageLibraries moves onto it, and is ended only after they
// are done.
int main(int argc, char** argv) {
    if (!LoadAccount()) {
        std::fprintf(stderr, "run inside the testbed: testbed/run -- %s\n", argv[0]);
        return 2;
    }
    if (qelt_process_init(&g_process) != 0 || qelt_process_start(&g_process, "default") != 0) return 1;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    qelt_process_terminate(&g_process);
    qelt_process_wait(&g_process);
    qelt_process_fini(&g_process);
    return 0;
}
