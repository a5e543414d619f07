// The speed test's 128 MiB random buffer filled as the tool fills it (Tool::RandomizeVector into a
// Tool::SpeedTestBuffer: large pages where the system has them, blocks of 1 MiB from OpenSSL's
// generator) against the fill before (plain pages, the kernel's source, Common::GenerateRandom,
// filling the same blocks). Each fill runs in a fresh process, as the tool's one fill a run does:
// the first touch of the buffer's memory counts, and no fill finds the memory an earlier one left
// ready. The two go in turn, each first every other round, so that a change of the machine's load
// hits both alike. Printed at the end: the median, least and most time of each, the median of the
// per-round ratios (new over old) and the load average before and after.
//
//     build/bench/tool/random_fill_bench [ROUNDS]      (9 rounds when not given)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/random.h"
#include "tool/cloud_speed.h"

namespace {

using Tool::SpeedTest::kRandomBlockSize;
using Tool::SpeedTest::kRandomBufferSize;

// A buffer whose last block was never written would make a fill look fast.
bool EndWritten(const uint8_t* end) {
    return !std::all_of(end - 64, end, [](uint8_t b) { return b == 0; });
}

// The fill before: memory of plain pages, the kernel's source, block by block.
double KernelFill() {
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kRandomBufferSize]);
    for (std::size_t offset = 0; offset < kRandomBufferSize; offset += kRandomBlockSize)
        Common::GenerateRandom(buffer.get() + offset, static_cast<uint32_t>(kRandomBlockSize), false);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return EndWritten(buffer.get() + kRandomBufferSize) ? ms : -1;
}

// The tool's fill, from the buffer's allocation on.
double ToolFill() {
    const auto start = std::chrono::steady_clock::now();
    Tool::SpeedTestBuffer buffer(kRandomBufferSize);
    Tool::RandomizeVector(buffer, Tool::SystemSpeedTestClock());
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return EndWritten(buffer.data() + buffer.size()) ? ms : -1;
}

// Milliseconds of `fill` in a child process of its own.
double InChild(double (*fill)()) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        const double ms = fill();
        const bool sent = ::write(pipe_ends[1], &ms, sizeof ms) == static_cast<ssize_t>(sizeof ms);
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    double ms = -1;
    if (child < 0 || ::read(pipe_ends[0], &ms, sizeof ms) != static_cast<ssize_t>(sizeof ms)) ms = -1;
    ::close(pipe_ends[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    if (ms < 0) {
        std::printf("a fill failed\n");
        std::exit(1);
    }
    return ms;
}

std::string LoadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    std::printf("load average before: %s\n", LoadAverage().c_str());
    std::vector<double> kernel, tool, ratio;
    for (int i = 0; i < rounds; ++i) {
        double k = 0, t = 0;
        if (i % 2 == 0) {
            k = InChild(KernelFill);
            t = InChild(ToolFill);
        } else {
            t = InChild(ToolFill);
            k = InChild(KernelFill);
        }
        std::printf("round %d: before %.0f ms, the tool's fill %.0f ms\n", i + 1, k, t);
        kernel.push_back(k);
        tool.push_back(t);
        ratio.push_back(t / k);
    }
    const auto range = [](const std::vector<double>& v) {
        return std::to_string(static_cast<int>(*std::min_element(v.begin(), v.end()))) + " to " +
               std::to_string(static_cast<int>(*std::max_element(v.begin(), v.end())));
    };
    std::printf("load average after: %s\n", LoadAverage().c_str());
    std::printf(
        "128 MiB in 1 MiB blocks, a fresh process each, %d rounds in turn: before (plain pages, the "
        "kernel's source) median %.0f ms (%s), the tool's fill median %.0f ms (%s); ratio tool / before, "
        "median of the rounds %.3f\n",
        rounds, Median(kernel), range(kernel).c_str(), Median(tool), range(tool).c_str(), Median(ratio));
    return 0;
}
