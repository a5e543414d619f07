// The file and shared-file channel kinds: plain text lines in one log file, with one older
// generation beside it under the suffix ".bak".
#pragma once

#include <string>

#include "logging/backend.h"
#include "logging/file_io.h"

namespace Logging {

// Keeps its file open for the channel's whole life.
class FileBackend : public BaseBackend<FileConfig>, public FileIo {
public:
    // `home` is the folder of relative file names; empty means the program's folder.
    explicit FileBackend(std::string home);

    void Write(LogRecord& record) override;
    void RegisterProperties() override;
    uint32_t ReadLog(int32_t lines, std::string& out, uint32_t index) override;
    uint32_t GetProperty(const char* name, std::string& out) override;
    uint32_t Open(const char* channel) override;
    std::string GetLogFileName(uint32_t n) override;

private:
    void Rotate();

    std::string home_;
    std::string buffer_;          // the line being written, kept to save allocations
    int64_t nextRotationSize_ = 0;  // after a rotation that failed, wait for this much more
};

// Opens, appends and closes the file for every record, waiting for other processes that hold it,
// so that several processes can share one log.
class SharedFileBackend : public BaseBackend<SharedFileConfig>, public FileIo {
public:
    explicit SharedFileBackend(std::string home);

    void Write(LogRecord& record) override;
    void RegisterProperties() override;
    uint32_t ReadLog(int32_t lines, std::string& out, uint32_t index) override;
    uint32_t GetProperty(const char* name, std::string& out) override;
    uint32_t Open(const char* channel) override;
    std::string GetLogFileName(uint32_t n) override;

private:
    void Rotate();

    std::string home_;
    std::string buffer_;
    int64_t lastOpenTime_ = 0;
};

// The path of a log file: the template expanded, relative names joined to `home`.
std::string MakeLogFileName(const std::string& templ, const std::string& home, uint32_t n);

} // namespace Logging
