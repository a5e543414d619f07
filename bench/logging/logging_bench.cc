// Lines per second into a file channel with the tool's file flags (0x1000F4), against spdlog
// writing lines of the same length and shape to a file in the same run. Our file channel hands
// every line to the system with one write; spdlog is measured both flushing every line (the same
// durability) and buffering (its default).
//
// And lines per second into a compressed log-scope channel (gzip chunks, level 5), against
// zlib's gzwrite writing the same lines to a gzip file at the same level. Both are measured in
// batches of 1000 lines that end with the data handed to the system (a flush of the channel, a
// gzflush), so the channel's writer thread and compression are inside the measurement. The
// ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <string>
#include <unistd.h>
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

BENCHMARK(BM_FileChannel);
BENCHMARK(BM_SpdlogFlushEachLine);
BENCHMARK(BM_SpdlogBuffered);
BENCHMARK(BM_FileChannel)->Threads(4)->UseRealTime();
BENCHMARK(BM_LogScopeCompressed)->UseRealTime();
BENCHMARK(BM_Gzwrite)->UseRealTime();
BENCHMARK(BM_LogScopeStreaming)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_GzwriteStreaming)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_SpdlogFlushEachLine)->Threads(4)->UseRealTime();

// Prints the usual table, then our lines per second over spdlog's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) m_rates[run.benchmark_name()] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        Ratio("BM_FileChannel", "BM_SpdlogFlushEachLine", "one write per line each");
        Ratio("BM_FileChannel", "BM_SpdlogBuffered", "spdlog buffering");
        Ratio("BM_FileChannel/real_time/threads:4", "BM_SpdlogFlushEachLine/real_time/threads:4",
              "4 threads");
        Ratio("BM_LogScopeCompressed/real_time", "BM_Gzwrite/real_time", "flush every 1000 lines",
              "log-scope (gzip) / gzwrite");
        Ratio("BM_LogScopeStreaming/iterations:2000/real_time",
              "BM_GzwriteStreaming/iterations:2000/real_time", "2M lines, one flush",
              "log-scope (gzip) / gzwrite");
    }

private:
    void Ratio(const std::string& ours, const std::string& theirs, const char* what,
               const char* title = "file channel / spdlog") {
        if (m_rates.count(ours) == 0 || m_rates.count(theirs) == 0) return;
        std::printf("%s%s%s%s: %.0f / %.0f lines/s = %.2f\n", title, *what ? " (" : "", what,
                    *what ? ")" : "", m_rates[ours], m_rates[theirs], m_rates[ours] / m_rates[theirs]);
    }
    std::map<std::string, double> m_rates;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    rmdir(Folder().c_str());
    return 0;
}
