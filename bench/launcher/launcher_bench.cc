// Start-up overhead of the launcher: the launcher run with one short argument (it unpacks its
// payload, runs the program, relays its output and removes the folder) against the same program
// started directly with the same argument.
//
// The machine may be shared and loaded, so the two sides are measured in interleaved rounds: each
// round runs both once, one right after the other, the side that goes first alternating from
// round to round, so that a burst of load falls on both alike. Each side is started the same way
// (standard input at the null device, standard output a pipe read as it arrives, standard error
// at the null device, the temporary folder in a private scratch folder) and timed from its start
// to its end. The figures are the median and the best of each side, the time to the program's
// first output through the launcher and directly (what a user waits for), and the launcher's
// phases: the times between its progress lines as they arrive, set against the direct run's time
// to its first output and from there to its end, which shows where the remaining time goes.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double Best(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

// One run's times in milliseconds from its start: when each awaited text had arrived on its
// standard output (negative: never), and its end.
struct RunTimes {
    std::vector<double> Marks;
    double End = 0;
    bool Ran = false;
};

// Runs `program argument` as described above. `marks` are texts awaited on its output in order;
// an empty text stands for the first byte after the previous mark's text.
RunTimes RunOnce(const char* program, const std::string& tmp, const std::vector<std::string>& marks) {
    RunTimes times;
    times.Marks.assign(marks.size(), -1);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return times;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> variables = {"TMPDIR=" + tmp};
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "TMPDIR=", 7) != 0) variables.emplace_back(*entry);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string argument = KESTRIN_BENCH_ARGUMENT;
    char* argv[] = {const_cast<char*>(program), argument.data(), nullptr};

    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return times;
    }
    std::string seen;
    size_t next = 0;
    size_t searchFrom = 0; // where the text after the last mark found starts
    char buffer[65536];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        seen.append(buffer, static_cast<size_t>(n));
        const double now = Since(start);
        while (next < marks.size()) {
            if (marks[next].empty()) {
                if (seen.size() <= searchFrom) break;
                times.Marks[next++] = now;
                continue;
            }
            const size_t found = seen.find(marks[next], searchFrom);
            if (found == std::string::npos) break;
            searchFrom = found + marks[next].size();
            times.Marks[next++] = now;
        }
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    times.End = Since(start);
    times.Ran = WIFEXITED(status) && WEXITSTATUS(status) != 127;
    return times;
}

// The launcher's progress lines that end its first phases, then the program's first output.
const std::vector<std::string> kLauncherMarks = {"kestrin_tool packed\n", "Files unpacked to ",
                                                 "Start executing...\n\n", ""};
const std::vector<std::string> kDirectMarks = {""};

struct Samples {
    std::vector<double> Launcher, Direct;
    std::vector<double> LauncherFirstOutput; // from the launcher's start to the program's first output
    std::vector<double> Banner, Unpacking, ProgramStart, LauncherRest; // the launcher's phases
    std::vector<double> DirectFirstOutput, DirectRest;                 // the direct run's
    void Clear() { *this = Samples(); }
};
Samples g_samples;

std::string Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrin-bench-XXXXXX").string();
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

bool RunLauncher(const std::string& tmp) {
    const RunTimes run = RunOnce(KESTRIN_BENCH_LAUNCHER, tmp, kLauncherMarks);
    if (!run.Ran || std::any_of(run.Marks.begin(), run.Marks.end(), [](double t) { return t < 0; }))
        return false;
    g_samples.Launcher.push_back(run.End);
    g_samples.LauncherFirstOutput.push_back(run.Marks[3]);
    g_samples.Banner.push_back(run.Marks[0]);
    g_samples.Unpacking.push_back(run.Marks[1] - run.Marks[0]);
    // From the "Files unpacked" line to the program's first output past "Start executing".
    g_samples.ProgramStart.push_back(run.Marks[3] - run.Marks[1]);
    g_samples.LauncherRest.push_back(run.End - run.Marks[3]);
    return true;
}

bool RunDirectly(const std::string& tmp) {
    const RunTimes run = RunOnce(KESTRIN_BENCH_TOOL, tmp, kDirectMarks);
    if (!run.Ran || run.Marks[0] < 0) return false;
    g_samples.Direct.push_back(run.End);
    g_samples.DirectFirstOutput.push_back(run.Marks[0]);
    g_samples.DirectRest.push_back(run.End - run.Marks[0]);
    return true;
}

// One iteration is one round. Only the final run of the benchmark (the one it reports) is kept.
void BM_InterleavedRounds(benchmark::State& state) {
    g_samples.Clear();
    const std::string tmp = Scratch();
    if (tmp.empty()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    bool launcherFirst = true;
    for (auto _ : state) {
        const bool ok =
            launcherFirst ? RunLauncher(tmp) && RunDirectly(tmp) : RunDirectly(tmp) && RunLauncher(tmp);
        if (!ok) {
            state.SkipWithError("a run failed or its output lacked the expected lines");
            break;
        }
        launcherFirst = !launcherFirst;
    }
    std::error_code ignored;
    std::filesystem::remove_all(tmp, ignored);
    state.counters["launcher_ms"] = Median(g_samples.Launcher);
    state.counters["direct_ms"] = Median(g_samples.Direct);
}
BENCHMARK(BM_InterleavedRounds)->Unit(benchmark::kMillisecond)->MinTime(8.0)->UseRealTime();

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

// The 1, 5 and 15 minute load averages.
std::string LoadAverage() {
    std::FILE* file = std::fopen("/proc/loadavg", "r");
    if (file == nullptr) return "unknown";
    char one[16] = {}, five[16] = {}, fifteen[16] = {};
    const bool read = std::fscanf(file, "%15s %15s %15s", one, five, fifteen) == 3;
    std::fclose(file);
    return read ? std::string(one) + " " + five + " " + fifteen : "unknown";
}

} // namespace

int main(int argc, char** argv) {
    const std::string loadBefore = LoadAverage();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const Samples& s = g_samples;
    if (s.Launcher.empty() || s.Launcher.size() != s.Direct.size()) return 1;
    std::error_code error;
    const auto size = std::filesystem::file_size(KESTRIN_BENCH_LAUNCHER, error);
    const double launcher = Median(s.Launcher);
    const double direct = Median(s.Direct);
    std::printf("%zu interleaved rounds, load average %s before and %s after\n", s.Launcher.size(),
                loadBefore.c_str(), LoadAverage().c_str());
    std::printf(
        "launcher %.2f ms, program directly %.2f ms (medians): start-up overhead %.2f ms (ratio %.2f); "
        "best of each side %.2f and %.2f ms: overhead %.2f ms; payload %llu bytes in a launcher file "
        "of %llu bytes\n",
        launcher, direct, launcher - direct, direct > 0 ? launcher / direct : 0.0, Best(s.Launcher),
        Best(s.Direct), Best(s.Launcher) - Best(s.Direct),
        static_cast<unsigned long long>(AppendedArchiveSize(KESTRIN_BENCH_LAUNCHER)),
        static_cast<unsigned long long>(error ? 0 : size));
    // Before the program's first output the launcher adds its own start, the unpacking and the
    // start of the program from its folder; after it, the relay's end, the folder's removal and
    // its own exit.
    const double programStart = Median(s.ProgramStart);
    const double directFirst = Median(s.DirectFirstOutput);
    std::printf("launcher phases (medians): start to banner %.2f ms; unpacking %.2f ms; program start to its "
                "first output %.2f ms; the rest (program run, folder removal, exit) %.2f ms\n",
                Median(s.Banner), Median(s.Unpacking), programStart, Median(s.LauncherRest));
    std::printf("program directly (medians): start to its first output %.2f ms; the rest %.2f ms\n",
                directFirst, Median(s.DirectRest));
    // What a user waits for: the tool's first line, through the launcher and directly.
    const double launcherFirst = Median(s.LauncherFirstOutput);
    std::printf("the program's first output (medians): through the launcher %.2f ms, directly %.2f ms: "
                "%+.2f ms (ratio %.2f)\n",
                launcherFirst, directFirst, launcherFirst - directFirst,
                directFirst > 0 ? launcherFirst / directFirst : 0.0);
    std::printf(
        "overhead by phase (medians): the launcher's start %.2f ms + unpacking %.2f ms + starting the "
        "program from the folder %.2f ms + after its first output %.2f ms\n",
        Median(s.Banner), Median(s.Unpacking), programStart - directFirst,
        Median(s.LauncherRest) - Median(s.DirectRest));
    return 0;
}
