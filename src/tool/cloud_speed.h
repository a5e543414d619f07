// The cloud speed test: the storage space report, then a timed write and read of a temporary file
// in the storage folder "1", with progress dots on standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/thread/common_thread.h"
#include "file/dir.h"
#include "platform/memory.h"
#include "platform/std_mutex.h"
#include "platform/thread_annotations.h"

namespace Tool {

// A monotonic clock in milliseconds (durations only).
class SpeedTestClock {
public:
    virtual ~SpeedTestClock() = default;
    virtual int64_t Milliseconds() = 0;
    // Lets `milliseconds` pass on this clock, or less once a stop is asked for; answers false then.
    virtual bool Pause(int64_t milliseconds);
};
SpeedTestClock& SystemSpeedTestClock();

namespace SpeedTest {
inline constexpr const char* kFolderName = "1";
inline constexpr const char* kTestFileName = "TESTDATA.DAT";
inline constexpr uint64_t kRandomBufferSize = 134217728; // 128 MiB
inline constexpr uint64_t kRandomBlockSize = 1048576;    // 1 MiB filled between two looks at a stop
inline constexpr uint64_t kReadBufferSize = 4194304;     // 4 MiB
inline constexpr uint64_t kWriteBlockSize = 1048576;     // 1 MiB
inline constexpr uint64_t kFlushInterval = 134217728;    // 128 MiB
inline constexpr int64_t kMaxTestSize = 4294967296;      // 4 GiB
inline constexpr int64_t kMinTestSize = 1073741824;      // 1 GiB
inline constexpr int64_t kWriteTimeMs = 60000;
inline constexpr int64_t kReadTimeMs = 120000;
inline constexpr int64_t kUnlimitedTotal = 9999999999;
inline constexpr int64_t kWaitNoticeMs =
    30000; // a line at least this often while the storage keeps it waiting
// A test file that the storage holds for another handle is waited for this long: the storage lets
// the lock of a client that has gone lapse a few seconds after its last connection closed, while a
// check that runs keeps its own. It is asked again this often meanwhile.
inline constexpr int64_t kHeldFileWaitMs = 10000;
inline constexpr int64_t kHeldFileRetryMs = 500;
} // namespace SpeedTest

// A byte count as "1.5 kB", "128 MB", ...; counts below 1024 (0 and negative ones too) as the
// plain number.
std::string FormatSize(int64_t bytes);

// Memory whose elements are left as the system gives them when the container grows: the 128 MiB
// buffer is not zero-filled before its random fill (which takes a second on a slow machine, with
// no look at a stop), and its pages are touched block by block by the fill, which looks at a stop
// between the blocks. Its pages are large where the system has them: the first touch of 128 MiB
// in pages of 4 KiB takes longer than generating the bytes.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    T* allocate(std::size_t count) {
        T* elements = std::allocator<T>::allocate(count);
        Platform::PreferLargePages(elements, count * sizeof(T));
        return elements;
    }
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using SpeedTestBuffer = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

// Fills the buffer with random bytes and logs the rate. Throws the stop's error
// (Common::kErrorStopRequested) between two blocks once a stop was asked for.
void RandomizeVector(SpeedTestBuffer& buffer, SpeedTestClock& clock);

// Flushes the file and throws its error.
void FileFlush(o_file* file);

// Logs the attempt and removes the entry. A removal that fails is reported as a warning
// ("<name> could not be deleted from the cloud storage: <reason>") and answers false; it is no
// failure of the run. An entry that is not there answers true (nothing is left).
bool DeleteFile(o_dir* folder, const char* name);

// The warning that `name` stays on the storage, and why.
void PrintFileNotDeleted(const char* name, const std::string& reason);

// Whether a storage call was refused because the storage holds the file for another handle (its
// lock).
bool HeldForAnotherHandle(const Common::Error& error);

// What became of a test file that was there before the test.
enum class LeftoverTestFile {
    Gone,          // deleted, or not there any more
    HeldByAnother, // the storage still holds it for another handle: another check runs its test
    Stays,         // its deletion failed otherwise (said as a warning)
};

// Deletes the test file found in the folder before the test (a step of the run, which a stop
// ends). Where the storage holds it for another handle, asks again every kHeldFileRetryMs on
// `clock` until kHeldFileWaitMs have passed: a check that was killed leaves its lock behind for
// a few seconds only. Says what it waits for; a deletion that fails otherwise is the clean-up's
// warning. Throws the stop's error when a stop ends the wait.
LeftoverTestFile DeleteLeftoverTestFile(o_dir* folder, SpeedTestClock& clock);

// Says that the storage keeps the speed test waiting: once `periodMs` milliseconds of the time the
// process ran have passed since the test's last step (the start, or the last Moved) without
// another, and again after each further period, `say` is called on a thread of its own with the
// whole time waited so far, in milliseconds. A stop of the process (SIGSTOP, Ctrl+Z, a debugger)
// counts a second or two at most, the machine's sleep nothing. Ending the object ends that thread
// at once (after a `say` under way has returned). Once a stop was asked for nothing more is said: the run's
// ending says what it waits for. Without a thread to be had nothing is said.
class StorageWaitNotice {
public:
    StorageWaitNotice(int64_t periodMs, std::function<void(int64_t waitedMs)> say);
    ~StorageWaitNotice();
    StorageWaitNotice(const StorageWaitNotice&) = delete;
    StorageWaitNotice& operator=(const StorageWaitNotice&) = delete;

    // The test took a step: the wait starts again.
    void Moved();

private:
    static uint32_t Run(void* notice);
    void Watch();

    const int64_t PeriodMs;
    const std::function<void(int64_t)> Say;
    Platform::StdMutex Lock;
    Platform::StdCondition Changed;
    bool Ending GUARDED_BY(Lock) = false;
    uint64_t Steps GUARDED_BY(Lock) = 0;
    std::unique_ptr<Common::Thread> Watcher;
};

// The storage client's message of the time-out in `error` (the deepest record of the time-out's
// code), shown clean and without its closing stop; empty when the chain holds none.
Common::WString StorageTimeoutMessage(const Common::Error& error);
// Puts a storage call that the speed test's bound ended (still moving when its phase's time and the
// stall time had passed) at the head of `error`: 0x640025 "The link to the cloud storage moves too
// slowly to finish a block within the speed test's time: MESSAGE." with the storage client's
// message (the server, the bytes moved and how long), and `error` as its reason.
void NameTooSlow(Common::Error& error);

// The whole test on the storage root. Throws Common::Error, the stop's error between two blocks
// once a stop was asked for; the test file is closed and deleted on every way out once its
// creation was asked for, unless the storage held it for another handle (another check's file,
// never touched: the test is skipped, and says so). While a step of the storage keeps it waiting,
// a line naming `server` ("host:port") is written every SpeedTest::kWaitNoticeMs. `measured`, when
// given, is called once the measured phases are over (the read's end, or the failure or stop
// that ended them), before the test file's clean-up; not when the test never began.
void TestCloudSpeed(rio_dir* root, SpeedTestClock& clock = SystemSpeedTestClock(), FILE* progress = stdout,
                    const std::string& server = std::string(),
                    const std::function<void()>& measured = std::function<void()>());

} // namespace Tool
