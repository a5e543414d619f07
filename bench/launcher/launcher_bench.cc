// Start-up overhead of the launcher: the launcher run with one short argument (it unpacks its
// payload, runs the program, relays its output and removes the folder) against the same program
// started directly with the same argument. Reports both times and their difference in
// milliseconds, with the size of the launcher file (its payload included).
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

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
void BM_ProgramDirectly(benchmark::State& state) { Measure(state, KESTRIN_BENCH_TOOL, g_directMs); }

BENCHMARK(BM_Launcher)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ProgramDirectly)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code error;
    const auto size = std::filesystem::file_size(KESTRIN_BENCH_LAUNCHER, error);
    std::printf("launcher %.2f ms, program directly %.2f ms: start-up overhead %.2f ms (ratio %.2f) for a "
                "launcher file of %llu bytes\n",
                g_launcherMs, g_directMs, g_launcherMs - g_directMs,
                g_directMs > 0 ? g_launcherMs / g_directMs : 0.0,
                static_cast<unsigned long long>(error ? 0 : size));
    return 0;
}
