// Lines per second into a file channel with the tool's file flags (0x1000F4), against spdlog
// writing lines of the same length and shape to a file in the same run. Our file channel hands
// every line to the system with one write; spdlog is measured both flushing every line (the same
// durability) and buffering (its default).
//
// And lines per second into a compressed log-scope channel (gzip chunks, level 5), against
// zlib's gzwrite writing the same bytes to a gzip file with the same deflate settings (level 5,
// the default strategy, memLevel 8, a 32 KiB window). Both are measured in batches of 1000 lines
// that end with the data handed to the system (a flush of the channel, a gzflush), so the
// channel's writer thread and compression are inside the measurement. gzwrite is handed, line by
// line, the bytes of a real run of our channel (time text changing every millisecond, thread id),
// captured once before any timing by reading the channel's file back. Its side so does no
// formatting at all while ours formats every line: the comparison favours gzwrite, never us. The
// text each side compressed in its longest run and the size of the gzip file it made are printed
// at the end: the same bytes in; ours comes out larger as its file is a series of members of
// 64 KiB of text each, every one starting with an empty window.
//
// The machine may be shared: each comparison runs in several rounds (--rounds=N, 5 by default),
// ours and theirs one right after the other and in alternating order, and the ratios are printed
// at the end per round and of the medians and of the bests of each side.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "logging/channel_config.h"
#include "logging/logging.h"
#include "logging/manager.h"

namespace {

// A typical line of the tool's log: "Using proxy server ..." with a host name.
constexpr const char* kMessage =
    "Using proxy server proxy.corp.example.com:3128 for host storage-eu-7.example.com";

std::string TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/logging_bench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

const std::string& Folder() {
    static const std::string folder = TempFolder();
    return folder;
}

// With several threads, thread 0 sets up before the timed loop and cleans up after it (the
// loop's start and end are shared by all threads).
void BM_FileChannel(benchmark::State& state) {
    const std::string path = Folder() + "/cvt_event.log";
    if (state.thread_index() == 0) {
        Logging::FileConfig config(path, false, 0xFFFFFFFF, false);
        config.level = 1;
        config.flags = 0x1000F4;
        Logging::LoggingManager::Instance().TuneChannel("bench", config);
    }
    const _log_location location("bench/logging/logging_bench.cc", "BM_FileChannel", 1);
    for (auto _ : state) Logging::PrintToChannel(location, 2, "bench", "%s", kMessage);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        Logging::LoggingManager::Instance().RemoveChannel("bench");
        std::remove(path.c_str());
    }
}

constexpr int kBatch = 1000;

// A gzip log-scope channel `name` in the benchmark's folder, its files named after it.
void OpenLogScope(const char* name) {
    Logging::LogScopeConfig config;
    config.folder = Folder();
    config.prefix = name;
    config.compress = 1;
    config.maxSize = 0xFFFFFFFF;
    config.maxFiles = 2;
    config.level = 1;
    config.flags = 0x1000F4;
    Logging::LoggingManager::Instance().TuneChannel(name, config);
}

// Reads the text of a gzip file (every member) into `text`, or only counts it without; answers
// its length. Aborts when the file cannot be read.
uint64_t ReadGzip(const std::string& path, std::string* text = nullptr) {
    gzFile in = gzopen(path.c_str(), "rb");
    if (in == nullptr) std::abort();
    static char buffer[1 << 16];
    uint64_t size = 0;
    int got;
    while ((got = gzread(in, buffer, sizeof buffer)) > 0) {
        if (text != nullptr) text->append(buffer, static_cast<size_t>(got));
        size += static_cast<uint64_t>(got);
    }
    if (got < 0) std::abort();
    gzclose(in);
    return size;
}

uint64_t FileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) std::abort();
    return static_cast<uint64_t>(st.st_size);
}

// Lines our channel wrote in an untimed run like the timed one (kCaptured lines, in batches that
// end with a flush unless `streaming`), kept as one text with the start of each line.
constexpr int kCaptured = 256 * kBatch;

struct Capture {
    std::string text;
    std::vector<size_t> starts; // and the text's end
};

Capture MakeCapture(bool streaming) {
    OpenLogScope("capture");
    const _log_location location("bench/logging/logging_bench.cc", "BM_LogScopeCompressed", 1);
    for (int batch = 0; batch < kCaptured / kBatch; ++batch) {
        for (int i = 0; i < kBatch; ++i) Logging::PrintToChannel(location, 2, "capture", "%s", kMessage);
        if (!streaming) Logging::LoggingManager::Instance().FlushAll();
    }
    Logging::LoggingManager::Instance().RemoveChannel("capture");
    const std::string path = Folder() + "/capture.0.log.gz";
    Capture capture;
    ReadGzip(path, &capture.text);
    std::remove(path.c_str());
    for (size_t at = 0; at < capture.text.size();) {
        capture.starts.push_back(at);
        const size_t newline = capture.text.find('\n', at);
        at = newline == std::string::npos ? capture.text.size() : newline + 1;
    }
    if (capture.starts.size() != static_cast<size_t>(kCaptured)) std::abort();
    capture.starts.push_back(capture.text.size());
    return capture;
}

const Capture& Captured(bool streaming) {
    static const Capture flushed = MakeCapture(false);
    static const Capture streamed = MakeCapture(true);
    return streaming ? streamed : flushed;
}

// What the longest run of each gzip benchmark compressed: lines, bytes of text, bytes of gzip.
struct Sizes {
    uint64_t lines = 0;
    uint64_t in = 0;
    uint64_t out = 0;
};

std::map<std::string, Sizes>& RunSizes() {
    static std::map<std::string, Sizes> sizes;
    return sizes;
}

// Whether a run of `lines` is the longest of `name` so far (its sizes are then to be kept).
bool Longest(const char* name, uint64_t lines) { return RunSizes()[name].lines < lines; }

// Keeps the sizes of the gzip file at `path` that a run of `lines` made.
void KeepSizes(const char* name, uint64_t lines, const std::string& path) {
    Sizes sizes;
    sizes.lines = lines;
    sizes.in = ReadGzip(path);
    sizes.out = FileSize(path);
    RunSizes()[name] = sizes;
}

void PrintSizes() {
    for (const auto& [name, sizes] : RunSizes()) {
        std::printf("%s: %llu lines, %llu bytes of text (%.1f a line), %llu bytes of gzip (%.2f%%)\n",
                    name.c_str(), static_cast<unsigned long long>(sizes.lines),
                    static_cast<unsigned long long>(sizes.in),
                    static_cast<double>(sizes.in) / static_cast<double>(sizes.lines),
                    static_cast<unsigned long long>(sizes.out),
                    100.0 * static_cast<double>(sizes.out) / static_cast<double>(sizes.in));
    }
}

// With `streaming` the lines flow without a flush until the last batch, which ends with one (a
// fixed number of batches, so that the last is known); otherwise every batch ends with a flush.
void LogScopeRun(benchmark::State& state, bool streaming, const char* name) {
    OpenLogScope("scope");
    const _log_location location("bench/logging/logging_bench.cc", "BM_LogScopeCompressed", 1);
    int64_t left = state.max_iterations;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) Logging::PrintToChannel(location, 2, "scope", "%s", kMessage);
        if (!streaming || --left == 0) Logging::LoggingManager::Instance().FlushAll();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    Logging::LoggingManager::Instance().RemoveChannel("scope");
    const std::string path = Folder() + "/scope.0.log.gz";
    const uint64_t lines = static_cast<uint64_t>(state.iterations()) * kBatch;
    if (Longest(name, lines)) KeepSizes(name, lines, path);
    std::remove(path.c_str());
}

void BM_LogScopeCompressed(benchmark::State& state) { LogScopeRun(state, false, "BM_LogScopeCompressed"); }
void BM_LogScopeStreaming(benchmark::State& state) { LogScopeRun(state, true, "BM_LogScopeStreaming"); }

void GzwriteRun(benchmark::State& state, bool streaming, const char* name) {
    const Capture& capture = Captured(streaming);
    const char* text = capture.text.data();
    const size_t* starts = capture.starts.data();
    const std::string path = Folder() + "/gzwrite.log.gz";
    // Level 5 with zlib's defaults otherwise: the default strategy, memLevel 8, a 32 KiB window.
    gzFile out = gzopen(path.c_str(), "wb5");
    size_t line = 0;
    uint64_t in = 0;
    int64_t left = state.max_iterations;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            const size_t size = starts[line + 1] - starts[line];
            gzwrite(out, text + starts[line], static_cast<unsigned>(size));
            in += size;
            if (++line == kCaptured) line = 0;
        }
        if (!streaming || --left == 0) gzflush(out, Z_SYNC_FLUSH);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    gzclose(out);
    const uint64_t lines = static_cast<uint64_t>(state.iterations()) * kBatch;
    if (Longest(name, lines)) {
        KeepSizes(name, lines, path);
        if (RunSizes()[name].in != in) std::abort();
    }
    std::remove(path.c_str());
}

void BM_Gzwrite(benchmark::State& state) { GzwriteRun(state, false, "BM_Gzwrite"); }
void BM_GzwriteStreaming(benchmark::State& state) { GzwriteRun(state, true, "BM_GzwriteStreaming"); }

// The same line shape: zoned time with milliseconds, thread id, letter and number, message, CR LF.
std::shared_ptr<spdlog::logger> MakeSpdlog(const std::string& path) {
    auto logger = spdlog::basic_logger_mt("bench", path, true);
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S:%e%z %t I00000000: %v", spdlog::pattern_time_type::local, "\r\n"));
    return logger;
}

std::shared_ptr<spdlog::logger> g_spdlog;

void SpdlogRun(benchmark::State& state, bool flushEachLine) {
    const std::string path = Folder() + "/spdlog.log";
    if (state.thread_index() == 0) {
        g_spdlog = MakeSpdlog(path);
        if (flushEachLine) g_spdlog->flush_on(spdlog::level::info);
    }
    for (auto _ : state) g_spdlog->info(kMessage);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        g_spdlog->flush();
        g_spdlog.reset();
        spdlog::drop("bench");
        std::remove(path.c_str());
    }
}

void BM_SpdlogFlushEachLine(benchmark::State& state) { SpdlogRun(state, true); }
void BM_SpdlogBuffered(benchmark::State& state) { SpdlogRun(state, false); }

// A comparison: our benchmark against theirs, with how both are run.
struct Pair {
    const char* what;
    const char* title;
    void (*ours)(benchmark::State&);
    const char* oursName;
    void (*theirs)(benchmark::State&);
    const char* theirsName;
    int threads = 1;
    int64_t iterations = 0; // 0: as many as the library decides
    bool realTime = false;
};

const Pair kPairs[] = {
    {"one write per line each", "file channel / spdlog", &BM_FileChannel, "BM_FileChannel",
     &BM_SpdlogFlushEachLine, "BM_SpdlogFlushEachLine"},
    {"spdlog buffering", "file channel / spdlog", &BM_FileChannel, "BM_FileChannel", &BM_SpdlogBuffered,
     "BM_SpdlogBuffered"},
    {"4 threads", "file channel / spdlog", &BM_FileChannel, "BM_FileChannel", &BM_SpdlogFlushEachLine,
     "BM_SpdlogFlushEachLine", 4, 0, true},
    {"flush every 1000 lines", "log-scope (gzip) / gzwrite", &BM_LogScopeCompressed, "BM_LogScopeCompressed",
     &BM_Gzwrite, "BM_Gzwrite", 1, 0, true},
    {"2M lines, one flush", "log-scope (gzip) / gzwrite", &BM_LogScopeStreaming, "BM_LogScopeStreaming",
     &BM_GzwriteStreaming, "BM_GzwriteStreaming", 1, 2000, true},
};

// The name a registered benchmark reports: "<name>[/iterations:N][/real_time][/threads:N]".
std::string RunName(const char* name, const Pair& pair) {
    std::string full = name;
    if (pair.iterations != 0) full += "/iterations:" + std::to_string(pair.iterations);
    if (pair.realTime) full += "/real_time";
    if (pair.threads != 1) full += "/threads:" + std::to_string(pair.threads);
    return full;
}

void Register(const char* name, void (*function)(benchmark::State&), const Pair& pair) {
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name, function);
    if (pair.iterations != 0) b->Iterations(pair.iterations);
    if (pair.realTime) b->UseRealTime();
    if (pair.threads != 1) b->Threads(pair.threads);
}

// Every round runs each comparison's two sides back to back, ours first in even rounds; a side
// two comparisons share runs once a round.
void RegisterRounds(int rounds) {
    for (int round = 0; round < rounds; ++round) {
        std::set<std::string> done;
        auto once = [&](const char* name, void (*function)(benchmark::State&), const Pair& pair) {
            if (done.insert(RunName(name, pair)).second) Register(name, function, pair);
        };
        for (const Pair& pair : kPairs) {
            if (round % 2 == 0) {
                once(pair.oursName, pair.ours, pair);
                once(pair.theirsName, pair.theirs, pair);
            } else {
                once(pair.theirsName, pair.theirs, pair);
                once(pair.oursName, pair.ours, pair);
            }
        }
    }
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Prints the usual table, then for each comparison our lines per second over theirs: per round,
// of the medians and of the bests.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) m_rates[run.benchmark_name()].push_back(it->second.value);
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const Pair& pair : kPairs) Ratio(pair);
        PrintSizes();
    }

private:
    void Ratio(const Pair& pair) {
        const std::vector<double>& ours = m_rates[RunName(pair.oursName, pair)];
        const std::vector<double>& theirs = m_rates[RunName(pair.theirsName, pair)];
        if (ours.empty() || ours.size() != theirs.size()) return;
        std::printf("%s (%s): rounds", pair.title, pair.what);
        for (size_t i = 0; i < ours.size(); ++i) std::printf(" %.2f", ours[i] / theirs[i]);
        const double bestOurs = *std::max_element(ours.begin(), ours.end());
        const double bestTheirs = *std::max_element(theirs.begin(), theirs.end());
        std::printf("; medians %.0f / %.0f lines/s = %.2f; bests %.0f / %.0f = %.2f\n", Median(ours),
                    Median(theirs), Median(ours) / Median(theirs), bestOurs, bestTheirs,
                    bestOurs / bestTheirs);
    }
    std::map<std::string, std::vector<double>> m_rates;
};

} // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::max(1, std::atoi(argv[i] + 9));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    RegisterRounds(rounds);
    benchmark::Initialize(&argc, argv);
    // Captured before anything is timed.
    Captured(false);
    Captured(true);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    rmdir(Folder().c_str());
    return 0;
}
