// The file and shared-file channel kinds: plain text lines in one log file, with one older
// generation beside it under the suffix ".bak".
#pragma once

#include <string>

#include "logging/backend.h"
#include "logging/file_io.h"

namespace Logging {

// The path of a log file: the template expanded, relative names joined to `home`.
std::string MakeLogFileName(const std::string& templ, const std::string& home, uint32_t n);

// What both kinds share: the home folder, the two generations (the current log and ".bak"), the
// "log-file-<n>" properties and the tail reader.
template <class Config>
class LogFileBackend : public BaseBackend<Config>, public FileIo {
public:
    // `home` is the folder of relative file names; empty means the program's folder.
    explicit LogFileBackend(std::string home);

    uint32_t ReadLog(int32_t lines, std::string& out, uint32_t index) override {
        return FileIo::ReadLog(lines, out, index);
    }
    // A stopped backend leaves its file at once (and its lock on it), though records that began
    // before it was removed may keep the object alive a while: a channel made again on the same
    // file can take it.
    void Stop() override { FileIo::Close(); }
    // "log-file-<n>": the path of generation n (0 or 1); anything else as the base answers.
    uint32_t GetProperty(const char* name, std::string& out) override;
    std::string GetLogFileName(uint32_t n) override {
        return MakeLogFileName(this->m_config.file, m_home, n);
    }

protected:
    // An empty file name becomes "<channel>.log".
    void FixName(const char* channel);

    std::string m_home;
    std::string m_buffer; // the line being written, kept to save allocations
};

// Keeps its file open for the channel's whole life.
class FileBackend : public LogFileBackend<FileConfig> {
public:
    using LogFileBackend::LogFileBackend;

    void Write(LogRecord& record) override;
    void RegisterProperties() override;
    uint32_t Open(const char* channel) override;

private:
    void Rotate();

    int64_t m_nextRotationSize = 0; // after a rotation that failed, wait for this much more
};

// Opens, appends and closes the file for every record, waiting for other processes that hold it,
// so that several processes can share one log.
class SharedFileBackend : public LogFileBackend<SharedFileConfig> {
public:
    using LogFileBackend::LogFileBackend;

    void Write(LogRecord& record) override;
    void RegisterProperties() override;
    uint32_t Open(const char* channel) override;

private:
    void Rotate();

    int64_t m_lastOpenTime = 0;
};

} // namespace Logging
