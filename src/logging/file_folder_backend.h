// The "filefolder" channel kind: a folder of small log files, one per sub-channel ("channel#sub"
// writes to "<folder>/<prefix><sub>.<extension>", opened, appended to and closed for each record),
// or one fixed file kept open. A scan thread removes files of the folder older than maxAge hours
// or beyond maxFiles. File names are single names inside the folder: a sub-name or template that
// would leave it is refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/sync/event.h"
#include "logging/backend.h"
#include "logging/file_io.h"
#include "logging/logging_thread.h"

namespace Logging {

class FileFolderBackend : public BaseBackend<FileFolderConfig>, public FileIo {
public:
    static constexpr uint32_t kNoLimit = 0xFFFFFFFF;
    static constexpr uint32_t kScanWakeMs = 30000;

    explicit FileFolderBackend(std::string logFolder);
    ~FileFolderBackend() override;

    // Stops the scan thread before the configuration it reads changes.
    uint32_t SetConfig(const char* channel, const ChannelConfig& config) override;
    uint32_t Open(const char* channel) override;
    void Write(LogRecord& record) override;
    void RegisterProperties() override;
    void Stop() override;
    uint32_t ReadLog(int32_t lines, std::string& out, uint32_t index) override;
    uint32_t MakeSubChannelName(const char* channel, const char* sub, std::string& out) override;
    // The fixed file for index 0, else "".
    std::string GetLogFileName(uint32_t n) override;

    // The folder of the files, ending with '/' (or "" when none).
    std::string FolderPath() const;
    // The path of sub-channel `sub`, or "" when the name would not be a file of the folder.
    std::string SubFilePath(std::string_view sub) const;
    // One scan of the folder (the scan thread runs it every scanPeriod).
    void ScanFolder();
    uint32_t Count() const { return m_count.load(); }
    int64_t Activity() const { return m_activity.load(); }
    bool ScanThreadRuns() const { return m_scanThread != nullptr; }

private:
    struct Remembered {
        uint64_t time;
        std::string name;
    };
    static void ScanThread(void* argument);
    static bool OnScannedFile(const std::string& path, const std::string& name, uint64_t lastWrite,
                              void* context);
    void RemoveSurplus(std::vector<Remembered>& files, uint32_t maxFiles);
    void StopScan();

    std::string m_home;
    Thread* m_scanThread = nullptr;
    Common::Event m_stop;
    std::atomic<uint32_t> m_count{0};
    std::atomic<int64_t> m_activity{0};
    std::string m_buffer;
};

} // namespace Logging
