// Start-up overhead of the launcher: the launcher run with one short argument (it unpacks its
// payload, runs the program, relays its output and removes the folder) against the same program
// started directly with the same argument. Reports both times and their difference in
// milliseconds, with the size of the launcher file (its payload included), and where the
// launcher's time goes: the phases between its progress lines as they arrive on a pipe.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

double g_launcherMs = 0;
double g_directMs = 0;

// Runs `program argument` with its output at the null device and the temporary folder in `tmp`.
int RunOnce(const char* program, const std::string& tmp) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        ::execl(program, program, KESTRIN_BENCH_ARGUMENT, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The launcher's phases, in milliseconds summed over the runs: from the start to its banner
// (loading the program and its catalogue), to "Files unpacked to" (the folder and the payload),
// to the first byte of the program's output (starting the program, which starts itself), and
// to its end (the rest of the program's run, the folder's removal and the exit).
constexpr const char* kPhaseNames[] = {"start to banner", "unpacking", "program start",
                                       "program run and clean-up"};
constexpr size_t kPhases = sizeof kPhaseNames / sizeof kPhaseNames[0];
double g_phaseMs[kPhases] = {};
int64_t g_phaseRuns = 0;

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One launcher run with its output read from a pipe; adds its phases to g_phaseMs.
bool RunPhases(const char* program, const std::string& tmp) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        ::execl(program, program, KESTRIN_BENCH_ARGUMENT, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        return false;
    }
    // The marks that end each phase but the last, in the order they arrive.
    const std::string marks[] = {"kestrin_tool packed\n", "Files unpacked to ", "Start executing...\n\n"};
    double at[kPhases] = {};
    std::string seen;
    size_t next = 0;
    size_t toolStart = std::string::npos;
    char buffer[65536];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        seen.append(buffer, static_cast<size_t>(n));
        const double now = Since(start);
        while (next < 2 && seen.find(marks[next]) != std::string::npos) at[next++] = now;
        if (toolStart == std::string::npos) {
            const size_t executing = seen.find(marks[2]);
            if (executing != std::string::npos && seen.size() > executing + marks[2].size()) {
                toolStart = executing + marks[2].size();
                at[2] = now;
            }
        }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    at[3] = Since(start);
    if (next < 2 || toolStart == std::string::npos) return false;
    double previous = 0;
    for (size_t i = 0; i < kPhases; ++i) {
        g_phaseMs[i] += at[i] - previous;
        previous = at[i];
    }
    ++g_phaseRuns;
    return true;
}

std::string Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrin-bench-XXXXXX").string();
    return ::mkdtemp(pattern.data());
}

void Measure(benchmark::State& state, const char* program, double& meanMs) {
    const std::string tmp = Scratch();
    double total = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int code = RunOnce(program, tmp);
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        ++runs;
        if (code == 127 || code < 0) state.SkipWithError("the program did not run");
    }
    meanMs = runs > 0 ? total / static_cast<double>(runs) : 0;
    std::filesystem::remove_all(tmp);
}

void BM_Launcher(benchmark::State& state) { Measure(state, KESTRIN_BENCH_LAUNCHER, g_launcherMs); }

void BM_LauncherPhases(benchmark::State& state) {
    const std::string tmp = Scratch();
    for (auto _ : state)
        if (!RunPhases(KESTRIN_BENCH_LAUNCHER, tmp))
            state.SkipWithError("the launcher's progress lines were missing");
    std::filesystem::remove_all(tmp);
}
void BM_ProgramDirectly(benchmark::State& state) { Measure(state, KESTRIN_BENCH_TOOL, g_directMs); }

BENCHMARK(BM_Launcher)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ProgramDirectly)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_LauncherPhases)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The size of the archive appended to `path` (from its end-of-central-directory record), or 0.
uint64_t AppendedArchiveSize(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return 0;
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    const long tail = std::min<long>(size, 0xFFFF + 22);
    std::vector<unsigned char> bytes(static_cast<size_t>(tail));
    std::fseek(file, size - tail, SEEK_SET);
    const size_t read = std::fread(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    auto word = [&](size_t at) {
        return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
               static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
    };
    for (size_t at = read >= 22 ? read - 22 : 0; read >= 22; --at) {
        if (word(at) == 0x06054b50u) {
            const uint64_t eocd = static_cast<uint64_t>(size - tail) + at;
            const uint64_t start = eocd - word(at + 12) - word(at + 16);
            return static_cast<uint64_t>(size) - start;
        }
        if (at == 0) break;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code error;
    const auto size = std::filesystem::file_size(KESTRIN_BENCH_LAUNCHER, error);
    std::printf("launcher %.2f ms, program directly %.2f ms: start-up overhead %.2f ms (ratio %.2f); payload "
                "%llu bytes in a launcher file of %llu bytes\n",
                g_launcherMs, g_directMs, g_launcherMs - g_directMs,
                g_directMs > 0 ? g_launcherMs / g_directMs : 0.0,
                static_cast<unsigned long long>(AppendedArchiveSize(KESTRIN_BENCH_LAUNCHER)),
                static_cast<unsigned long long>(error ? 0 : size));
    if (g_phaseRuns > 0) {
        std::printf("launcher phases (mean of %lld runs, output read from a pipe):",
                    static_cast<long long>(g_phaseRuns));
        for (size_t i = 0; i < kPhases; ++i)
            std::printf("%s %s %.2f ms", i == 0 ? "" : ";", kPhaseNames[i],
                        g_phaseMs[i] / static_cast<double>(g_phaseRuns));
        std::printf("\n");
    }
    return 0;
}
