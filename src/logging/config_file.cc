/*
 * Turns XML configuration files into calls on a ChannelControl. ConfigFileLoader picks the files
 * by mode, and LoadConfigFile feeds each one through a FileStream into ParseXml.
 * WalkConfigElements then hands the elements below the logging element to a ConfigReader, which
 * applies them at once in document order; a channel element becomes a config through
 * BuildChannelConfig and gets a walk of its own for its properties. Bad input is skipped or
 * replaced by a default, in places with a trace, so one faulty element or file does not end the
 * load.
 */
#include "logging/config_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/number.h"
#include "core/text_conversion.h"
#include "core/trace_location.h"
#include "file/file_errors.h"
#include "formats/xml_node.h"
#include "logging/file_io.h"
#include "logging/names.h"
#include "logging/self_trace.h"
#include "logging/services.h"
#include "logging/system_info.h"
#include "platform/scoped_fd.h"

namespace Logging {
namespace {

// Used twice by LoadConfigFile: for the file name that mode 1 accepts and for the root element
// name that may stand in place of "config".
std::string BaseName() { return StripExtension(GetModuleName()); }

bool Has(const xml_node& e, const char* name) { return e.attributes.find(name) != e.attributes.end(); }

std::string Text(const xml_node& e, const char* name, const std::string& fallback = std::string()) {
    return e.GetAttribute(name, fallback);
}

// The fallback covers a missing attribute only. A present value that is neither "true", "false"
// nor a number counts as false, whatever the fallback: enabled="2" gives true, enabled="0" and
// enabled="yes" give false.
bool Bool(const xml_node& e, const char* name, bool fallback) {
    if (!Has(e, name)) return fallback;
    const std::string value = Text(e, name);
    if (value == "true") return true;
    if (value == "false") return false;
    uint64_t number = 0;
    return Common::ParseNumber(number, value, 10) && number != 0;
}

// Unlike Bool, this returns the fallback for a present but unusable value too. The number is
// parsed in 64 bits so that 4294967296 is seen as out of range and replaced, not cut down to 0.
uint32_t Number(const xml_node& e, const char* name, uint32_t fallback) {
    if (!Has(e, name)) return fallback;
    uint64_t number = 0;
    if (!Common::ParseNumber(number, Text(e, name), 10) || number > UINT32_MAX) return fallback;
    return static_cast<uint32_t>(number);
}

// A missing attribute and an unknown word both end as INFORMATION, but only the unknown word is
// traced. The comparison is exact, so "Error" is unknown.
int32_t GetEventLevel(const xml_node& e) {
    const std::string word = Text(e, "level", "information");
    static const struct {
        const char* word;
        int32_t level;
    } kWords[] = {{"debug", 1}, {"information", 2}, {"info", 2},          {"warning", 3},
                  {"warn", 3},  {"error", 4},       {"critical_error", 5}};
    for (const auto& w : kWords) {
        if (word == w.word) return w.level;
    }
    SelfTraceFormat("GetEventLevel: invalid event level value: %s", word.c_str());
    return INFORMATION;
}

uint32_t GetFlags(const xml_node& e) {
    uint32_t mask = 0;
    for (const std::string& word : SplitString(Text(e, "flags"), ' ')) {
        // A refused word is traced and the loop goes on, so the words after it still count.
        if (!ParseFlags(word, mask)) SelfTraceFormat("GetFlags: invalid flag value: %s", word.c_str());
    }
    return mask;
}

// Runs on a config that already holds its type's defaults. The enabled state and the level are
// always overwritten; the prefix and the flags change only when the element has an attribute for
// them.
void ApplyCommonAttributes(const xml_node& e, ChannelConfig& config) {
    config.enabled = Bool(e, "enabled", true);
    config.level = GetEventLevel(e);
    if (Has(e, "msgprefix")) config.msgprefix = Text(e, "msgprefix");
    // This replaces the whole mask, so it has to come before the single-flag attributes below,
    // which then adjust the result. In the other order it would wipe them out.
    if (Has(e, "flags")) config.flags = GetFlags(e);
    static const struct {
        const char* name;
        uint32_t flag;
    } kFlags[] = {{"timestamp", OF_TIMESTAMP},
                  {"tzd", OF_TZD},
                  {"tid", OF_TID},
                  {"pid", OF_PID},
                  {"pname", OF_PNAME},
                  {"signature", OF_SIGNATURE},
                  {"dumperror", OF_DUMPERROR},
                  {"nolf", OF_NOLF},
                  {"debug", OF_DEBUG},
                  {"dumpline", OF_DUMPLINE},
                  {"dumpfunction", OF_DUMPFUNCTION},
                  {"highlight", OF_HIGHLIGHT},
                  {"eol", OF_NATIVE_EOL}};
    for (const auto& f : kFlags) {
        if (!Has(e, f.name)) continue;
        // Only this flag's bit changes. With tid="false" the OF_TID bit is cleared even if "flags"
        // has just set it, and the other bits stay as they were.
        config.flags = Bool(e, f.name, false) ? (config.flags | f.flag) : (config.flags & ~f.flag);
    }
    if (Has(e, "stderr")) {
        // The attribute is positive but the flag is negative, so it cannot go in the table above:
        // stderr="false" sets OF_NOSTDERR and stderr="true" clears it.
        config.flags = Bool(e, "stderr", true) ? (config.flags & ~static_cast<uint32_t>(OF_NOSTDERR))
                                               : (config.flags | OF_NOSTDERR);
    }
}

// Lets one tree walk serve both the elements of a file and the properties of a channel; the reader
// decides which elements it accepts.
class BaseReader {
public:
    virtual ~BaseReader() = default;
    virtual void Handle(const xml_node& element) = 0;
};

// Here `path` names the ancestors of `element`, without the element itself. For
// <config><logging><channel/></logging></config> and wanted "config/logging", the calls see "",
// then "config", then "config/logging" at the channel, which is handled. The walk goes on below a
// match, but the longer paths there no longer equal `wanted`.
void WalkConfigElements(const xml_node& element, const std::string& path, const std::string& wanted,
                        BaseReader& reader) {
    if (path == wanted) reader.Handle(element);
    const std::string childPath = path.empty() ? element.Name : path + "/" + element.Name;
    for (const auto& child : element.children) WalkConfigElements(*child, childPath, wanted, reader);
}

class PropReader : public BaseReader {
public:
    PropReader(ChannelControl& manager, std::string channel)
        : m_manager(manager), m_channel(std::move(channel)) {}
    void Handle(const xml_node& e) override {
        if (e.Name != "property" || !Has(e, "name")) return;
        const std::string name = Text(e, "name");
        // Only the first piece of the element's text is used; an element without text sets the
        // property to an empty string.
        const std::string value = e.Text.empty() ? std::string() : Common::UnicodeToUtf8(e.Text.front());
        m_manager.SetProperty(m_channel.c_str(), name.c_str(), value.c_str());
        if (!Has(e, "type")) return;
        const std::string type = Text(e, "type");
        if (type == "string") return;
        if (type == "dword") {
            uint32_t number = 0;
            // The property is already stored as text, so reading it back as a number serves as the
            // type check. A failure is only traced, and the value stays set.
            if (m_manager.GetDWordProperty(m_channel.c_str(), name.c_str(), number) != LOGGING_RC_NOERROR) {
                SelfTraceFormat("PropReader: invalid dword property: %s", value.c_str());
            }
            return;
        }
        SelfTraceFormat("PropReader: unsupported property type: %s", type.c_str());
    }

private:
    // A reference, not a copy: the manager must outlive the reader. Both readers here are locals
    // that last for a single walk.
    ChannelControl& m_manager;
    std::string m_channel;
};

class ConfigReader : public BaseReader {
public:
    explicit ConfigReader(ChannelControl& manager) : m_manager(manager) {}
    void Handle(const xml_node& e) override {
        // A shutdown ends the load: nothing more is made, nor changed.
        if (m_manager.IsShuttingDown() || !Has(e, "id")) return;
        const std::string id = Text(e, "id");
        if (e.Name == "channel" && Has(e, "type")) {
            std::unique_ptr<ChannelConfig> config = BuildChannelConfig(e);
            // An unknown channel type drops the whole element, its properties included, since the
            // walk below is not reached.
            if (config == nullptr) return;
            // The channel is set up before its properties are walked, because PropReader addresses
            // them to the channel by this id.
            m_manager.TuneChannel(id.c_str(), *config);
            if (!e.children.empty()) {
                PropReader properties(m_manager, id);
                // The walk starts again at the channel element with an empty path, so its direct
                // children have the path "channel" and are handled. Deeper elements are not.
                WalkConfigElements(e, std::string(), "channel", properties);
            }
        } else if (e.Name == "link" && Has(e, "to")) {
            m_manager.LinkChannel(id.c_str(), Text(e, "to").c_str());
        } else if (e.Name == "redirect" && Has(e, "to")) {
            m_manager.RedirectChannel(id.c_str(), Text(e, "to").c_str());
        } else if (e.Name == "setlevel" && Has(e, "level")) {
            // An unknown level word still changes the channel here: GetEventLevel answers
            // INFORMATION for it.
            m_manager.SetLevel(id.c_str(), GetEventLevel(e));
        } else if (e.Name == "default") {
            m_manager.SetDefaultChannel(id.c_str());
        }
    }

private:
    ChannelControl& m_manager;
};

// A configuration file may define log files anywhere: only files that this user (or root) owns
// and that nobody else may write are taken.
bool IsTrusted(int fd) {
    // The checks use the open descriptor, not the path, so they describe the very file that will
    // be read even if the path is replaced meanwhile. Mode 0644 passes; 0664 fails on the group
    // write bit.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_uid != geteuid() && st.st_uid != 0) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

// ---- Builders -----------------------------------------------------------------------------------

std::unique_ptr<FileConfig> MakeFileConfig(const std::string& file, bool append, uint32_t maxSize,
                                           bool oneday) {
    return std::make_unique<FileConfig>(file, append, maxSize, oneday);
}

std::unique_ptr<LogScopeConfig> MakeLogScopeConfig(const std::string& prefix, uint32_t maxSize,
                                                   uint32_t maxFiles, uint32_t compress, bool oneday) {
    // Starts from a default-made config, so fields that are not parameters here keep the values
    // its constructor gives them.
    auto config = std::make_unique<LogScopeConfig>();
    config->prefix = prefix;
    config->maxSize = maxSize;
    config->maxFiles = maxFiles;
    config->compress = compress;
    config->oneday = oneday;
    return config;
}

std::unique_ptr<SharedFileConfig> MakeSharedFileConfig(const std::string& file, uint32_t maxSize,
                                                       uint32_t timeout, bool oneday) {
    return std::make_unique<SharedFileConfig>(file, maxSize, timeout, oneday);
}

std::unique_ptr<FileFolderConfig> MakeFileFolderConfig(const std::string& folder, const std::string& prefix,
                                                       const std::string& extension, uint32_t maxFiles,
                                                       uint32_t maxAge, uint32_t maxSize, uint32_t scanPeriod,
                                                       const std::string& file) {
    auto config = std::make_unique<FileFolderConfig>();
    config->folder = folder;
    config->prefix = prefix;
    config->extension = extension;
    config->maxFiles = maxFiles;
    config->maxAge = maxAge;
    config->maxSize = maxSize;
    config->scanPeriod = scanPeriod;
    config->file = file;
    return config;
}

// Answers null for an unknown type. Otherwise each type reads its own attributes first, and the
// attributes common to all types are applied on top at the end.
std::unique_ptr<ChannelConfig> BuildChannelConfig(const xml_node& e) {
    const std::string type = Text(e, "type");
    std::unique_ptr<ChannelConfig> config;
    if (type == "null") {
        config = std::make_unique<NullConfig>();
    } else if (type == "debugger") {
        config = std::make_unique<DebuggerConfig>();
    } else if (type == "console") {
        config = std::make_unique<ConsoleConfig>();
    } else if (type == "file") {
        // Read first because it selects the default for maxsize: without that attribute a one-day
        // file gets 0xFFFFFFFF and another one 0x100000 (1048576). A usable maxsize, such as 5000,
        // wins in both cases.
        const bool oneday = Bool(e, "oneday", false);
        config = MakeFileConfig(Text(e, "file"), Bool(e, "append", true),
                                Number(e, "maxsize", oneday ? 0xFFFFFFFF : 0x100000), oneday);
    } else if (type == "sharedfile") {
        const bool oneday = Bool(e, "oneday", false);
        config = MakeSharedFileConfig(Text(e, "file"), Number(e, "maxsize", oneday ? 0xFFFFFFFF : 0x2000000),
                                      Number(e, "timeout", 3000), oneday);
    } else if (type == "logscope") {
        const bool oneday = Bool(e, "oneday", false);
        config =
            MakeLogScopeConfig(Text(e, "prefix"), Number(e, "maxsize", oneday ? 0xFFFFFFFF : 0x100000),
                               Number(e, "maxfiles", 10), ParseCompressMode(Text(e, "compress")), oneday);
    } else if (type == "filefolder") {
        config = MakeFileFolderConfig(Text(e, "folder"), Text(e, "prefix"), Text(e, "extension"),
                                      Number(e, "maxfiles", 0xFFFFFFFF), Number(e, "maxage", 168),
                                      Number(e, "maxsize", 0xFFFFFFFF), Number(e, "scanperiod", 1800000),
                                      Text(e, "file"));
    } else {
        return nullptr;
    }
    ApplyCommonAttributes(e, *config);
    return config;
}

// ---- Files --------------------------------------------------------------------------------------

FileStream::FileStream(const std::string& path) {
    bool notRegular = false;
    Platform::ScopedFd fd(FileIo::OpenForReading(path, &notRegular));
    // errno is meaningful only right after the failed open, so it is read before the calls below
    // can change it.
    m_link = !fd.Valid() && errno == ELOOP;
    m_notRegular = notRegular;
    m_untrusted = fd.Valid() && !IsTrusted(fd.Get());
    if (fd.Valid() && !m_untrusted) {
        m_file = fdopen(fd.Get(), "r");
        // Released only once fdopen has succeeded: from then on fclose closes the descriptor, and
        // keeping it in `fd` as well would close it twice. If fdopen fails, `fd` still owns it.
        if (m_file != nullptr) fd.Release(); // the stream owns it now
    }
    // Covers every way to end up without a stream, a file refused by IsTrusted included, so the
    // last error is set in all of them.
    if (m_file == nullptr) {
        SetLastError(Common::Error(TRACE_LOCATION_NAMED("FileStream::FileStream"), FileError::Open));
    }
}

FileStream::~FileStream() {
    if (m_file != nullptr) std::fclose(m_file);
}

void FileStream::Read(void* buffer, uint64_t size, uint64_t& read) {
    // With an item size of 1 the result counts bytes. Zero stands for the end of the file, a read
    // error and a missing stream alike.
    read = m_file != nullptr ? std::fread(buffer, 1, size, m_file) : 0;
}

void LoadConfigFile(ChannelControl& manager, const std::string& path, int32_t mode) {
    if (mode == 1) {
        const std::string expected = BaseName() + ".config";
        const size_t at = path.find(expected);
        // The expected name has to close the path. For a module base name "app" and
        // "/etc/app.config", it is found at 5 and 5 + 10 equals the path's length of 15.
        if (at == std::string::npos || at + expected.size() != path.size()) {
            SelfTraceFormat("Skip %s", path.c_str());
            return;
        }
    }
    SelfTraceFormat("Processing %s", path.c_str());
    FileStream stream(path);
    std::unique_ptr<xml_node> root;
    uint32_t line = 0;
    uint32_t column = 0;
    // The specific refusals are tested before IsOpen, since they leave no stream either and would
    // otherwise be traced as a parser error.
    if (stream.IsLink()) {
        SelfTraceFormat("Skip %s: a symbolic link", path.c_str());
        return;
    }
    if (stream.IsNotRegular()) {
        SelfTraceFormat("Skip %s: not a regular file", path.c_str());
        return;
    }
    if (stream.IsUntrusted()) {
        SelfTraceFormat("Skip %s: not owned by this user, or writable by others", path.c_str());
        return;
    }
    if (!stream.IsOpen() || !ParseXml(root, stream, line, column)) {
        SelfTraceFormat("XML parser error. Line %i, Column %i", static_cast<int>(line),
                        static_cast<int>(column));
        return;
    }
    if (root == nullptr) return;
    // A root named after the module is matched by its own name, so <app><logging> works for the
    // module "app" as <config><logging> does. Under another root no path can match and nothing is
    // applied.
    const std::string wanted = root->Name == BaseName() ? root->Name + "/logging" : "config/logging";
    ConfigReader reader(manager);
    WalkConfigElements(*root, std::string(), wanted, reader);
}

// Mode 0 loads nothing and mode 3 loads the one named file. Other modes go through the folder's
// "config" files, where mode 1 makes LoadConfigFile skip those not named after the module. An
// empty folder text means the module's folder.
void ConfigFileLoader(ChannelControl& manager, const std::string& folderText, const std::string& file,
                      int32_t mode) {
    const std::string folder = folderText.empty() ? GetModuleFolder() : folderText;
    if (mode == 0) return;
    if (mode == 3) {
        // The slash is added only where it is needed: "/etc" and "/etc/" both lead to "/etc/" plus
        // the file name, and an empty folder leaves the name alone instead of making it a path
        // from the root.
        LoadConfigFile(manager, folder.empty() || folder.back() == '/' ? folder + file : folder + "/" + file,
                       mode);
        return;
    }
    SelfTraceFormat("Parsing configuration files: %s/*.config", folder.c_str());
    std::vector<std::string> paths;
    // The paths are gathered first and loaded afterwards, because the order matters: each file
    // acts on the manager as the files before it left it. The lambda captures nothing and reaches
    // the vector through `context`.
    ListFiles(
        folder, nullptr, "config",
        [](const std::string& path, const std::string&, uint64_t, void* context) {
            static_cast<std::vector<std::string>*>(context)->push_back(path);
            return true;
        },
        &paths);
    // In name order, as the folder listing of the original platform gives them.
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths) {
        // Checked between files so that a shutdown also spares opening and parsing the rest;
        // ConfigReader makes the same check for each element within a file.
        if (manager.IsShuttingDown()) return;
        LoadConfigFile(manager, path, mode);
    }
}

} // namespace Logging
