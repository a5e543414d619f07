#include "tool/cloud_speed.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "core/catalogue.h"
#include "core/error_checks.h"
#include "core/printable_text.h"
#include "core/strings.h"
#include "core/text_conversion.h"
#include "core/thread/stop_request.h"
#include "file/file_errors.h"
#include "logging/logging.h"
#include "messages/message_keys.h"
#include "platform/deadline.h"
#include "platform/sync.h"
#include "storage/environment.h"
#include "storage/errors.h"
#include "tool/bulk_random.h"
#include "tool/interrupt.h"
#include "tool/outcome.h"
#include "tool/tool_errors.h"

namespace Tool {

namespace {

class MonotonicClock : public SpeedTestClock {
public:
    int64_t Milliseconds() override { return static_cast<int64_t>(Platform::GetMonotonicMilliseconds()); }
};

// The warning that `name` stays on the storage, up to its reason.
std::string FileNotDeletedHead(const char* name) {
    return std::string(name) + " could not be deleted from the cloud storage: ";
}

// The skipped test's lines where the test file stays on the storage.
void PrintHeldByAnother() {
    Logging::Print(LOG_LOCATION, 3,
                   "Speed test is skipped: another check of the same account is running its speed test (the "
                   "cloud storage holds %s for another handle). Run the check again once that one has ended.",
                   SpeedTest::kTestFileName);
}

void PrintLeftoverStays() {
    Logging::Print(LOG_LOCATION, 3,
                   "Speed test is skipped: the test file %s of an earlier check stays on the cloud storage.",
                   SpeedTest::kTestFileName);
}

// Whether the folder holds the test file (a lookup that fails says no).
bool TestFileThere(i_dir* folder, const Common::WString& fileName) {
    std::unique_ptr<i_dir::iterator> existing(folder->GetIterator(fileName.c_str()));
    const bool there = existing != nullptr && !existing->HasError();
    folder->TakeError(); // a lookup that found nothing leaves its error: no step's answer
    return there;
}

// What the clean-up waits for while the storage at `server` is asked to do `step`.
std::string CleanupStep(const std::string& server, const char* step) {
    return "the cloud storage server" + (server.empty() ? std::string() : " " + server) + " to answer " +
           step;
}

// Deletes the speed test's file, also after a stop (the run's clean-up). While the storage is
// asked, an ending that cannot wait says the deletion was under way: the storage may complete it
// after the process has ended, and names the storage that kept it waiting.
void DeleteTestFile(o_dir* folder, StopCleanupTestFile& present, const std::string& server) {
    const Vessa3::CleanupCalls cleanup;
    present.Deleting();
    present.Waiting(CleanupStep(server, "the deletion of the test file"));
    if (DeleteFile(folder, SpeedTest::kTestFileName)) present.Deleted();
    present.Answered();
}

// Closes the speed test's file (a stop's clean-up too); an ending that cannot wait meanwhile names
// the storage that kept the closing waiting.
void CloseTestFile(std::unique_ptr<rio_file>& file, StopCleanupTestFile& present, const std::string& server) {
    if (file == nullptr) return;
    present.Waiting(CleanupStep(server, "the closing of the test file"));
    file.reset();
    present.Answered();
}

void Progress(FILE* out, const char* text) {
    std::fputs(text, out);
    std::fflush(out);
}

// The progress marks of the test and the lines said while it waits, which start on a line of their
// own (the wait notice writes from its own thread).
class ProgressOutput {
public:
    explicit ProgressOutput(FILE* out) : Out(out) {}

    ~ProgressOutput() {
        Platform::StdMutexLock lock(Lock);
        MidLine = false;
        if (Out == stdout) SetStdoutMidLine(false);
    }

    void Mark(const char* text) {
        Platform::StdMutexLock lock(Lock);
        const size_t length = std::strlen(text);
        Write(text, length > 0 ? text[length - 1] != '\n' : MidLine);
    }

    // Ends the line of marks, when one is open: what is written next starts on a line of its own.
    void EndLine() {
        Platform::StdMutexLock lock(Lock);
        EndLineLocked();
    }

    void Waiting(const std::string& server, int64_t waitedMs) {
        Platform::StdMutexLock lock(Lock);
        EndLineLocked();
        Logging::Print(LOG_LOCATION, 2,
                       "Waiting for the cloud storage server%s%s: its request has been under way for %lld s.",
                       server.empty() ? "" : " ", server.c_str(), static_cast<long long>(waitedMs / 1000));
    }

private:
    void EndLineLocked() REQUIRES(Lock) {
        if (MidLine) Write("\n", false);
    }

    // Standard output's line is known to an ending that cannot wait, which writes past the stream
    // and after which nothing is written.
    void Write(const char* text, bool midLineAfter) REQUIRES(Lock) {
        if (Out == stdout) {
            if (!WriteStdoutProgress(text, midLineAfter)) return;
        } else {
            Progress(Out, text);
        }
        MidLine = midLineAfter;
    }

    FILE* const Out;
    Platform::StdMutex Lock;
    bool MidLine GUARDED_BY(Lock) = false;
};

} // namespace

StorageWaitNotice::StorageWaitNotice(int64_t periodMs, std::function<void(int64_t)> say)
    : PeriodMs(periodMs), Say(std::move(say)) {
    try {
        Watcher = std::make_unique<Common::Thread>(&StorageWaitNotice::Run, this);
    } catch (const Common::Error&) {
        // No thread to be had: the test runs on without the notice.
    }
}

StorageWaitNotice::~StorageWaitNotice() {
    {
        Platform::StdMutexLock lock(Lock);
        Ending = true;
    }
    Changed.NotifyAll();
    if (Watcher != nullptr) Watcher->Wait();
}

void StorageWaitNotice::Moved() {
    {
        Platform::StdMutexLock lock(Lock);
        ++Steps;
    }
    Changed.NotifyAll();
}

uint32_t StorageWaitNotice::Run(void* notice) {
    static_cast<StorageWaitNotice*>(notice)->Watch();
    return 0;
}

void StorageWaitNotice::Watch() {
    // The wait is counted in the time the process ran: on the monotonic clock, slice by slice, each
    // slice counting its own length at most and a late wake-up of a busy machine up to kLateMs.
    // What is more is time the process did not run (stopped by SIGSTOP or Ctrl+Z, held by a
    // debugger): no time the storage kept the test waiting. (The monotonic clock itself does not
    // advance while the machine sleeps.)
    constexpr int64_t kSliceMs = 1000;
    constexpr int64_t kLateMs = 1000;
    Platform::StdMutexLock lock(Lock);
    while (!Ending) {
        const uint64_t seen = Steps;
        int64_t waited = 0; // running time since the last step
        int64_t periods = 0;
        while (!Ending && Steps == seen) {
            const int64_t slice = std::min(kSliceMs, PeriodMs * (periods + 1) - waited);
            const uint64_t sliceStart = Platform::GetMonotonicMilliseconds();
            const Platform::Deadline until = Platform::Deadline::After(slice);
            while (!Ending && Steps == seen && lock.WaitUntil(Changed, until)) {
            }
            if (Ending || Steps != seen) break;
            const int64_t elapsed = static_cast<int64_t>(Platform::GetMonotonicMilliseconds() - sliceStart);
            waited += std::clamp<int64_t>(elapsed, slice, slice + kLateMs);
            if (waited < PeriodMs * (periods + 1)) continue;
            ++periods;
            // A stopped run says what its ending waits for itself.
            if (Common::IsStopRequested()) continue;
            lock.Unlock();
            try {
                Say(PeriodMs * periods);
            } catch (...) {
                // Nothing said this time; the wait goes on.
            }
            lock.Lock();
        }
    }
}

bool SpeedTestClock::Pause(int64_t milliseconds) {
    const int64_t pause = std::max<int64_t>(milliseconds, 0);
    const Platform::WaitResult result =
        Platform::Wait({}, Common::RunBounds(Platform::Deadline::After(pause)));
    // A wait that could not be made still pauses: a caller asking again after each pause must not
    // ask without one.
    if (result == Platform::WaitResult::Failed) Platform::SleepUntil(Platform::Deadline::After(pause));
    return result != Platform::WaitResult::Stopped && !Common::IsStopRequested();
}

SpeedTestClock& SystemSpeedTestClock() {
    static MonotonicClock clock;
    return clock;
}

std::string FormatSize(int64_t bytes) {
    static const char* const kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    if (bytes >= 1024) {
        const int unit = static_cast<int>(std::log2(static_cast<double>(bytes))) / 10;
        if (unit >= 1 && unit <= 8) {
            char text[64];
            std::snprintf(text, sizeof text, "%g %s", static_cast<double>(bytes) / std::ldexp(1.0, 10 * unit),
                          kUnits[unit - 1]);
            return text;
        }
    }
    char text[64];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(bytes));
    return text;
}

void RandomizeVector(SpeedTestBuffer& buffer, SpeedTestClock& clock) {
    const int64_t start = clock.Milliseconds();
    // Block by block, so that a stop is seen within one block (filling the whole buffer takes
    // seconds on a slow machine).
    FillRandomInBlocks(buffer.data(), buffer.size(), SpeedTest::kRandomBlockSize);
    const int64_t elapsed = clock.Milliseconds() - start;
    if (elapsed <= 0) return;
    const int64_t size = static_cast<int64_t>(buffer.size());
    Logging::Print(LOG_LOCATION, 1, "Random speed %s/s (block size: %s)",
                   FormatSize(size * 1000 / elapsed).c_str(), FormatSize(size).c_str());
}

void FileFlush(o_file* file) {
    file->Flush();
    FileUtils::ThrowIfFailed(TRACE_LOCATION, file);
}

bool DeleteFile(o_dir* folder, const char* name) {
    Logging::Print(LOG_LOCATION, 2, "Attempt to delete the file %s from the cloud storage", name);
    folder->TakeError(); // what an earlier call left there is not this removal's answer
    folder->Remove(Common::Utf8ToUnicode(name).c_str());
    if (!folder->HasError()) return true;
    const Common::Error error = folder->TakeError();
    // A file that is not there (its creation failed) is none left.
    if (!Common::Error::FindCode(error, static_cast<uint32_t>(FileError::NotFound)).IsSuccess()) return true;
    // The file stays on the user's storage: the user is told, the run goes on.
    PrintFileNotDeleted(name, ErrorReasonText(error));
    return false;
}

bool HeldForAnotherHandle(const Common::Error& error) {
    return !Common::Error::FindCode(error, static_cast<uint32_t>(FileError::LockFailed)).IsSuccess() ||
           !Common::Error::FindCode(error, Vessa3::StorageResultCode(-QELT_ELOCKED)).IsSuccess();
}

LeftoverTestFile DeleteLeftoverTestFile(o_dir* folder, SpeedTestClock& clock) {
    const char* name = SpeedTest::kTestFileName;
    const Common::WString wide = Common::Utf8ToUnicode(name);
    const auto remove = [&] {
        folder->TakeError(); // what an earlier call left there is not this removal's answer
        folder->Remove(wide.c_str());
        const Common::Error error = folder->TakeError();
        // A file that is not there any more (another check deleted it meanwhile) is none left.
        if (!Common::Error::FindCode(error, static_cast<uint32_t>(FileError::NotFound)).IsSuccess())
            return Common::Error();
        return error;
    };
    Common::Error error = remove();
    if (!error.IsSuccess() && HeldForAnotherHandle(error)) {
        // Held for another handle: a check that is running keeps its lock, the storage lets the one
        // of a check that was killed lapse within a few seconds.
        Logging::Print(LOG_LOCATION, 2,
                       "The cloud storage holds %s for another handle: waiting up to %d s for it to be "
                       "released (a check of the same account that ended a moment ago leaves it held for a "
                       "few seconds)...",
                       name, static_cast<int>(SpeedTest::kHeldFileWaitMs / 1000));
        const int64_t start = clock.Milliseconds();
        for (;;) {
            const int64_t waited = clock.Milliseconds() - start;
            if (waited >= SpeedTest::kHeldFileWaitMs) return LeftoverTestFile::HeldByAnother;
            if (!clock.Pause(std::min(SpeedTest::kHeldFileRetryMs, SpeedTest::kHeldFileWaitMs - waited)))
                Common::ThrowIfStopRequested(TRACE_LOCATION);
            error = remove();
            if (error.IsSuccess()) {
                Logging::Print(LOG_LOCATION, 2, "The cloud storage released %s: it is deleted.", name);
                break;
            }
            if (!HeldForAnotherHandle(error)) break;
        }
    }
    if (error.IsSuccess()) return LeftoverTestFile::Gone;
    // The file stays on the user's storage: the user is told.
    PrintFileNotDeleted(name, ErrorReasonText(error));
    return LeftoverTestFile::Stays;
}

Common::WString StorageTimeoutMessage(const Common::Error& error) {
    Common::WString message;
    for (Common::Error record = error; !record.IsSuccess(); record = record.GetReason()) {
        // The storage client's own message is the deepest record of the time-out's code.
        if (record.GetCode() != Vessa3::StorageResultCode(-QELT_ETIMEDOUT)) continue;
        const Common::WString text = record.GetText();
        if (!text.empty()) message = text;
    }
    // The message names the server, a host of the service's list.
    message =
        Common::Utf8ToUnicode(Common::PrintableText(Common::UnicodeToUtf8(message), Common::kWholePeerText));
    while (!message.empty() && (message.back() == u'.' || message.back() == u' ')) message.pop_back();
    return message;
}

void NameTooSlow(Common::Error& error) {
    Common::WString message = StorageTimeoutMessage(error);
    if (message.empty()) message = Common::Utf8ToUnicode(ErrorReasonText(error));
    Common::Error named = Common::MakeCauseError(
        TRACE_LOCATION, kStorageTooSlow,
        Common::FormatString(Common::WString(Common::GetMessageText(Msg::ToolStorageTooSlow)), {message}));
    named.AddReason(error);
    error = named;
}

void PrintFileNotDeleted(const char* name, const std::string& reason) {
    Logging::Print(LOG_LOCATION, 3, "%s%s", FileNotDeletedHead(name).c_str(), reason.c_str());
}

void TestCloudSpeed(rio_dir* root, SpeedTestClock& clock, FILE* output, const std::string& listedServer,
                    const std::function<void()>& measured) {
    // The server is a host of the service's list: shown without a control.
    const std::string server = Common::PrintableText(listedServer, Common::kWholePeerText);
    using namespace SpeedTest;
    const Common::WString folderName = Common::Utf8ToUnicode(kFolderName);
    const Common::WString fileName = Common::Utf8ToUnicode(kTestFileName);

    std::unique_ptr<rio_dir> folder(root->OpenDir(folderName.c_str()));
    FileUtils::CheckObject(TRACE_LOCATION, folder.get(), root);

    LeftoverTestFile leftover = LeftoverTestFile::Gone;
    if (TestFileThere(folder.get(), fileName)) {
        Logging::Print(LOG_LOCATION, 2, "Found test file %s. Attempt to delete the it...", kTestFileName);
        leftover = DeleteLeftoverTestFile(folder.get(), clock);
    }

    uint64_t totalBytes = 0, freeBytes = 0, availableBytes = 0;
    root->TakeError(); // what an earlier step left there is not this query's answer
    root->GetDriveSize(totalBytes, freeBytes, availableBytes);
    // A space query that failed is no storage without space.
    FileUtils::ThrowIfFailed(TRACE_LOCATION, root);
    const int64_t total = static_cast<int64_t>(totalBytes);
    const int64_t free = static_cast<int64_t>(freeBytes);
    const int64_t available = static_cast<int64_t>(availableBytes);
    Logging::Print(LOG_LOCATION, 2, "Cloud storage space info:");
    if (total < kUnlimitedTotal) {
        Logging::Print(LOG_LOCATION, 2, "Total: %s", FormatSize(total).c_str());
        Logging::Print(LOG_LOCATION, 2, "Used: %s", FormatSize(total - free).c_str());
        Logging::Print(LOG_LOCATION, 2, "Free: %s", FormatSize(free).c_str());
        // A storage without any space has no usage percentage.
        if (total > 0)
            Logging::Print(LOG_LOCATION, 2, "Usage: %.3f %%",
                           static_cast<double>(total - free) / static_cast<double>(total) * 100.0);
    } else {
        Logging::Print(LOG_LOCATION, 2, "Total: %s", "Unlimited");
        Logging::Print(LOG_LOCATION, 2, "Used: %s", FormatSize(total - free).c_str());
    }
    if (available < 0)
        Logging::Print(LOG_LOCATION, 3, "Available value is below zero, probably read-only certificate");
    else
        Logging::Print(LOG_LOCATION, 2, "Available: %s", FormatSize(available).c_str());

    int64_t limit = std::min<int64_t>(free / 2, kMaxTestSize);
    // A test file there now, after the look above, is the one of another check that began its test
    // meanwhile: the space it takes is not the storage's to blame.
    if (leftover == LeftoverTestFile::Gone && limit < kMinTestSize && TestFileThere(folder.get(), fileName)) {
        Logging::Print(LOG_LOCATION, 2, "Found test file %s. Attempt to delete the it...", kTestFileName);
        leftover = DeleteLeftoverTestFile(folder.get(), clock);
        if (leftover == LeftoverTestFile::Gone) {
            root->TakeError();
            root->GetDriveSize(totalBytes, freeBytes, availableBytes);
            FileUtils::ThrowIfFailed(TRACE_LOCATION, root);
            limit = std::min<int64_t>(static_cast<int64_t>(freeBytes) / 2, kMaxTestSize);
        }
    }
    // A test file that stays is named, not the space it takes; the test would meet it.
    if (leftover == LeftoverTestFile::HeldByAnother) {
        PrintHeldByAnother();
        return;
    }
    if (leftover == LeftoverTestFile::Stays) {
        PrintLeftoverStays();
        return;
    }
    if (limit < kMinTestSize) {
        Logging::Print(
            LOG_LOCATION, 3,
            "Speed test is skipped. Free space on storage is low ( %s). Please free up space. We need at "
            "least %s",
            FormatSize(static_cast<int64_t>(freeBytes)).c_str(), FormatSize(kMinTestSize).c_str());
        return;
    }

    Logging::Print(LOG_LOCATION, 2, "Starting speed test. Please wait %d seconds.",
                   static_cast<int>(kReadTimeMs / 1000));
    Common::ThrowIfStopRequested(TRACE_LOCATION);
    Logging::Print(LOG_LOCATION, 2, "Create temporary file on cloud storage...");
    ProgressOutput progress(output);
    // From here on every step asks the storage: one that keeps the test waiting is said.
    StorageWaitNotice notice(kWaitNoticeMs, [&](int64_t waitedMs) { progress.Waiting(server, waitedMs); });
    const auto step = [&](const char* text) {
        notice.Moved();
        progress.Mark(text);
    };
    // Marked as present from the request on: a stop that cannot wait for the answer names it.
    StopCleanupTestFile present(FileNotDeletedHead(kTestFileName));
    std::unique_ptr<rio_file> file(folder->CreateIO(fileName.c_str(), false, nullptr));
    if (file == nullptr && HeldForAnotherHandle(folder->LastError())) {
        // Another check made the file after the looks above and holds it: it is that check's, left
        // alone.
        present.Deleted();
        PrintHeldByAnother();
        return;
    }
    // Each phase's storage calls end within its time and the storage client's stall time: a call
    // still moving then (a link too slow to carry a block in that time) is ended.
    std::optional<Vessa3::CallBound> bound;
    // The measured phases end once, before the clean-up.
    bool measuring = true;
    const auto measuredEnd = [&] {
        if (!std::exchange(measuring, false) || !measured) return;
        try {
            measured();
        } catch (...) {
            // What the caller counts at the end stands in.
        }
    };
    // From the request on the file may be there, also when the storage failed a step after
    // creating it (its size, its lock): every failure from here on deletes it.
    try {
        FileUtils::CheckObject(TRACE_LOCATION, file.get(), folder.get());
        Logging::Print(LOG_LOCATION, 2, "Create temporary file on cloud storage...OK");
        const int64_t start = clock.Milliseconds();
        bound.emplace(kWriteTimeMs);

        SpeedTestBuffer buffer(kRandomBufferSize);
        Logging::Print(LOG_LOCATION, 2, "Fill memory buffer (%s) with random data...",
                       FormatSize(static_cast<int64_t>(buffer.size())).c_str());
        RandomizeVector(buffer, clock);
        notice.Moved();
        Logging::Print(LOG_LOCATION, 2, "Fill memory buffer (%s) with random data...OK",
                       FormatSize(static_cast<int64_t>(buffer.size())).c_str());

        const int64_t writeStart = clock.Milliseconds();
        Logging::Print(LOG_LOCATION, 2, "Starting writing test...");
        int64_t written = 0;
        while (clock.Milliseconds() - start < kWriteTimeMs) {
            Common::ThrowIfStopRequested(TRACE_LOCATION);
            if (written + static_cast<int64_t>(kWriteBlockSize) > limit) break;
            if (file->HasError()) break;
            file->Write(buffer.data(), kWriteBlockSize);
            FileUtils::ThrowIfFailed(TRACE_LOCATION, file.get());
            step(".");
            written += kWriteBlockSize;
            if (written % kFlushInterval == 0) {
                file->Flush();
                FileUtils::ThrowIfFailed(TRACE_LOCATION, file.get());
                step(":\n");
            }
        }
        if (written % kFlushInterval != 0) {
            FileFlush(file.get());
            step(":\n");
        }
        file->Seek(0);
        notice.Moved();
        const int64_t writeDuration = clock.Milliseconds() - writeStart;

        Logging::Print(LOG_LOCATION, 2, "Starting reading test...");
        FileUtils::ThrowIfFailed(TRACE_LOCATION, file.get());
        buffer.resize(kReadBufferSize);
        buffer.shrink_to_fit();
        const int64_t readStart = clock.Milliseconds();
        bound->Set(kReadTimeMs - (readStart - start));
        int64_t remaining = written;
        while (clock.Milliseconds() - start < kReadTimeMs && remaining >= 1) {
            Common::ThrowIfStopRequested(TRACE_LOCATION);
            if (file->HasError()) break;
            const uint64_t chunk = std::min<uint64_t>(kReadBufferSize, static_cast<uint64_t>(remaining));
            file->Read(buffer.data(), chunk);
            FileUtils::ThrowIfFailed(TRACE_LOCATION, file.get());
            step(".");
            remaining -= static_cast<int64_t>(chunk);
        }
        const int64_t readDuration = clock.Milliseconds() - readStart;
        measuredEnd();
        step("\n");
        CloseTestFile(file, present, server);
        notice.Moved();

        Logging::Print(LOG_LOCATION, 2, "File size: %s", FormatSize(written).c_str());
        if (writeDuration > 0)
            Logging::Print(LOG_LOCATION, 2, "Average write speed: %s/s",
                           FormatSize(written * 1000 / writeDuration).c_str());
        if (readDuration > 0)
            Logging::Print(LOG_LOCATION, 2, "Average read speed: %s/s",
                           FormatSize((written - remaining) * 1000 / readDuration).c_str());
        DeleteTestFile(folder.get(), present, server);
    } catch (...) {
        measuredEnd();
        // What is said from here on (the clean-up's lines, the error, the warnings) starts on a line
        // of its own, not after the progress marks.
        progress.EndLine();
        // The file is closed before it is deleted (an open file may hold a lock on it).
        CloseTestFile(file, present, server);
        DeleteTestFile(folder.get(), present, server);
        if (bound.has_value() && bound->Ended()) {
            try {
                throw;
            } catch (const Common::Error& error) {
                Common::Error named = error;
                NameTooSlow(named);
                throw named;
            }
        }
        throw;
    }
}

} // namespace Tool
