// Logging configuration files: XML files that define channels, links, redirections, levels, the
// default channel and properties, read once on the first program record after initialisation.
//
//   <config><logging>                       (or <program-base-name><logging>)
//     <channel id="net" type="file" file="net.log" maxsize="0x100000" level="debug" tid="true">
//       <property name="append" type="dword">0</property>
//     </channel>
//     <link id="net" to="panic"/>  <redirect id="a" to="b"/>  <setlevel id="net" level="warn"/>
//     <default id="net"/>
//   </logging></config>
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/types.h"
#include "file/file_object.h"
#include "logging/channel_config.h"

class xml_node;

namespace Logging {

class ChannelControl;

// Reads the configuration files of `mode` (0 none, 1 the file named after the program, 2 every
// "*.config" of `folder`, 3 the file `file` in `folder`); an empty folder means the program's.
// What they describe is done through `manager`.
void ConfigFileLoader(ChannelControl& manager, const std::string& folder, const std::string& file,
                      int32_t mode);

// Reads one file. A file that is not a regular file owned by this user (or root), or that others
// may write, is skipped: it could define log files anywhere.
void LoadConfigFile(ChannelControl& manager, const std::string& path, int32_t mode);

// The configuration a "channel" element describes, or null for a type without one.
std::unique_ptr<ChannelConfig> BuildChannelConfig(const xml_node& element);

// Builders shared with the control commands; each configuration is enabled, level 2, with the
// kind's default flags and no prefix.
std::unique_ptr<FileConfig> MakeFileConfig(const std::string& file, bool append, uint32_t maxSize,
                                           bool oneday);
std::unique_ptr<LogScopeConfig> MakeLogScopeConfig(const std::string& prefix, uint32_t maxSize,
                                                   uint32_t maxFiles, uint32_t compress, bool oneday);
std::unique_ptr<SharedFileConfig> MakeSharedFileConfig(const std::string& file, uint32_t maxSize,
                                                       uint32_t timeout, bool oneday);
std::unique_ptr<FileFolderConfig> MakeFileFolderConfig(const std::string& folder, const std::string& prefix,
                                                       const std::string& extension, uint32_t maxFiles,
                                                       uint32_t maxAge, uint32_t maxSize, uint32_t scanPeriod,
                                                       const std::string& file);

// A read-only file over the runtime's buffered file; one that cannot be opened holds the file
// error 0x40007 as its last error.
class FileStream : public i_file {
public:
    explicit FileStream(const std::string& path);
    ~FileStream() override;
    void Read(void* buffer, uint64_t size, uint64_t& read) override;
    using i_file::Read;
    bool IsOpen() const { return m_file != nullptr; }
    // The file was found but is not one to trust (see LoadConfigFile).
    bool IsUntrusted() const { return m_untrusted; }
    // The path names a symbolic link, which is not followed (see LoadConfigFile).
    bool IsLink() const { return m_link; }
    // The path names something other than a regular file (a pipe, a device, a folder), which is
    // neither waited for nor read.
    bool IsNotRegular() const { return m_notRegular; }

private:
    FILE* m_file = nullptr;
    bool m_untrusted = false;
    bool m_link = false;
    bool m_notRegular = false;
};

} // namespace Logging
