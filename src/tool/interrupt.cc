#include "tool/interrupt.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <dirent.h>
#include <mutex>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

#include "logging/control.h"
#include "logging/log_api.h"
#include "logging/logging.h"
#include "platform/signal_thread.h"
#include "tool/speed_test.h"

namespace Tool {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Ends the signal thread (sent to that thread alone by the process itself).
int QuitSignal() { return SIGRTMIN; }

std::atomic<bool> g_stopRequested{false};

// What an immediate ending must undo itself. Never destroyed: the signal thread may use it while
// the process ends.
struct Cleanup {
    std::mutex Mutex;
    std::vector<std::string> Folders;
    int TestFiles = 0;
    int StopFd = -1;
};
Cleanup& State() {
    static Cleanup* cleanup = new Cleanup();
    return *cleanup;
}

void WakeWaits() {
    std::lock_guard<std::mutex> lock(State().Mutex);
    if (State().StopFd < 0) return;
    const uint64_t one = 1;
    while (::write(State().StopFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void RemoveFolder(const std::string& path) {
    if (DIR* folder = ::opendir(path.c_str())) {
        while (const dirent* entry = ::readdir(folder)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") ::unlink((path + "/" + name).c_str());
        }
        ::closedir(folder);
    }
    ::rmdir(path.c_str());
}

// The run did not stop in time, or a second signal came: what the run's own clean-up would have
// done that can be done at once is done here, and the process ends.
[[noreturn]] void EndNow(const char* reason) {
    {
        std::lock_guard<std::mutex> lock(State().Mutex);
        if (State().TestFiles > 0) PrintFileNotDeleted(SpeedTest::kTestFileName, reason);
        for (const std::string& folder : State().Folders) RemoveFolder(folder);
    }
    Logging::RemoveControlEndpoint();
    ReportInterrupted();
    log_flush();
    std::fflush(stdout);
    ::_exit(kExitInterrupted);
}

// A signal sent by the parent process after the same signal reached the whole process group (the
// launcher passes on what it took, not knowing whether the tool had it too) is no second one.
bool IsRepeatFromParent(const siginfo_t& info) {
    return info.si_code == SI_USER && info.si_pid == ::getppid();
}

struct HandlerRecord {
    sigset_t Signals;
    pthread_t Thread{};
    bool Running = false;
};
HandlerRecord& Handler() {
    static HandlerRecord* record = new HandlerRecord();
    return *record;
}

// Set before the quit signal is sent to the thread.
std::atomic<bool> g_quit{false};

bool IsQuit(int signal, const siginfo_t& info) {
    return signal == QuitSignal() && info.si_pid == ::getpid() && g_quit.load();
}

void* SignalThread(void*) {
    const sigset_t& signals = Handler().Signals;
    for (;;) {
        siginfo_t info{};
        const int signal = ::sigwaitinfo(&signals, &info);
        if (signal < 0) continue; // interrupted (the set is valid: nothing else fails)
        if (IsQuit(signal, info)) return nullptr;
        if (signal != QuitSignal()) break;
    }
    g_stopRequested.store(true);
    WakeWaits();
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += kStopGraceMs / 1000;
    deadline.tv_nsec += static_cast<long>(kStopGraceMs % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_sec -= 1;
            left.tv_nsec += 1000000000;
        }
        if (left.tv_sec < 0) EndNow("the storage did not answer in time");
        siginfo_t info{};
        const int signal = ::sigtimedwait(&signals, &info, &left);
        if (signal < 0) {
            if (errno == EAGAIN) EndNow("the storage did not answer in time");
            continue;
        }
        if (IsQuit(signal, info)) return nullptr;
        if (signal != QuitSignal() && !IsRepeatFromParent(info)) EndNow("the run was interrupted again");
    }
}

} // namespace

InterruptHandler::InterruptHandler() {
    HandlerRecord& handler = Handler();
    const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0) return;
    // The descriptor is in place before the thread starts: a signal that is already pending (or
    // comes at once) must find it, or its wake would be lost and a prompt would not end.
    {
        std::lock_guard<std::mutex> lock(State().Mutex);
        State().StopFd = stopFd;
    }
    if (Platform::StartSignalThread(kStopSignals, QuitSignal(), &SignalThread, handler.Signals,
                                    handler.Thread) != 0) {
        std::lock_guard<std::mutex> lock(State().Mutex);
        State().StopFd = -1;
        ::close(stopFd);
        return;
    }
    handler.Running = true;
}

InterruptHandler::~InterruptHandler() { Stop(); }

void InterruptHandler::Stop() {
    HandlerRecord& handler = Handler();
    if (!handler.Running) return;
    handler.Running = false;
    g_quit.store(true);
    ::pthread_kill(handler.Thread, QuitSignal());
    ::pthread_join(handler.Thread, nullptr);
    std::lock_guard<std::mutex> lock(State().Mutex);
    ::close(State().StopFd);
    State().StopFd = -1;
}

bool StopRequested() { return g_stopRequested.load(); }

void ThrowIfStopRequested() {
    if (StopRequested()) throw RunInterrupted();
}

int StopDescriptor() {
    std::lock_guard<std::mutex> lock(State().Mutex);
    return State().StopFd;
}

void ReportInterrupted() { Logging::Print(LOG_LOCATION, 2, "Interrupted."); }

StopCleanupFolder::StopCleanupFolder(std::string path) : m_path(std::move(path)) {
    std::lock_guard<std::mutex> lock(State().Mutex);
    State().Folders.push_back(m_path);
}

StopCleanupFolder::~StopCleanupFolder() {
    std::lock_guard<std::mutex> lock(State().Mutex);
    std::vector<std::string>& folders = State().Folders;
    for (auto it = folders.begin(); it != folders.end(); ++it) {
        if (*it == m_path) {
            folders.erase(it);
            break;
        }
    }
}

StopCleanupTestFile::StopCleanupTestFile() {
    std::lock_guard<std::mutex> lock(State().Mutex);
    ++State().TestFiles;
}

StopCleanupTestFile::~StopCleanupTestFile() { Deleted(); }

void StopCleanupTestFile::Deleted() {
    std::lock_guard<std::mutex> lock(State().Mutex);
    if (m_present) --State().TestFiles;
    m_present = false;
}

namespace Testing {
void RequestStop() {
    g_stopRequested.store(true);
    WakeWaits();
}
void ResetStop() {
    g_stopRequested.store(false);
    std::lock_guard<std::mutex> lock(State().Mutex);
    uint64_t count = 0;
    if (State().StopFd >= 0) (void)!::read(State().StopFd, &count, sizeof count);
}
} // namespace Testing

} // namespace Tool
