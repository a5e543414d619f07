// Lines per second into a file channel with the tool's file flags (0x1000F4), against spdlog
// writing lines of the same length and shape to a file in the same run. Our file channel hands
// every line to the system with one write; spdlog is measured both flushing every line (the same
// durability) and buffering (its default).
//
// And lines per second into a compressed log-scope channel (gzip chunks, level 5), against
// zlib's gzwrite writing the same lines to a gzip file at the same level. Both are measured in
// batches of 1000 lines that end with the data handed to the system (a flush of the channel, a
// gzflush), so the channel's writer thread and compression are inside the measurement.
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

// With `streaming` the lines flow without a flush until the last batch, which ends with one (a
// fixed number of batches, so that the last is known); otherwise every batch ends with a flush.
void LogScopeRun(benchmark::State& state, bool streaming) {
    Logging::LogScopeConfig config;
    config.folder = Folder();
    config.prefix = "scope";
    config.compress = 1;
    config.maxSize = 0xFFFFFFFF;
    config.maxFiles = 2;
    config.level = 1;
    config.flags = 0x1000F4;
    Logging::LoggingManager::Instance().TuneChannel("scope", config);
    const _log_location location("bench/logging/logging_bench.cc", "BM_LogScopeCompressed", 1);
    int64_t left = state.max_iterations;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) Logging::PrintToChannel(location, 2, "scope", "%s", kMessage);
        if (!streaming || --left == 0) Logging::LoggingManager::Instance().FlushAll();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    Logging::LoggingManager::Instance().RemoveChannel("scope");
    std::remove((Folder() + "/scope.0.log.gz").c_str());
}

void BM_LogScopeCompressed(benchmark::State& state) { LogScopeRun(state, false); }
void BM_LogScopeStreaming(benchmark::State& state) { LogScopeRun(state, true); }

// The line our channel writes for kMessage: zoned time, thread id, letter and number, CR LF.
std::string ChannelLine() {
    return "2026-12-14T13:22:09:123+00:00 123456 I00000000: " + std::string(kMessage) + "\r\n";
}

void GzwriteRun(benchmark::State& state, bool streaming) {
    const std::string path = Folder() + "/gzwrite.log.gz";
    gzFile out = gzopen(path.c_str(), "wb5");
    const std::string line = ChannelLine();
    int64_t left = state.max_iterations;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) gzwrite(out, line.data(), static_cast<unsigned>(line.size()));
        if (!streaming || --left == 0) gzflush(out, Z_SYNC_FLUSH);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    gzclose(out);
    std::remove(path.c_str());
}

void BM_Gzwrite(benchmark::State& state) { GzwriteRun(state, false); }
void BM_GzwriteStreaming(benchmark::State& state) { GzwriteRun(state, true); }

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
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    rmdir(Folder().c_str());
    return 0;
}
