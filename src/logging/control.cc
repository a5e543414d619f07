/*
 * Interprets text commands that inspect and change the channel table, and serves them to other
 * processes over a Unix domain stream socket. Lines from RunEnvCommands and from socket clients
 * both go through ExecuteCommand, where an Interpreter splits the line, picks a handler and turns
 * the manager's return code into a reply. ControlEndpoint::Open binds a socket in a folder private
 * to the user; after that ServeControlPipe accepts a client, checks its user and lets Converse
 * read one framed request and send one framed reply. Closing the endpoint removes the socket, and
 * the folder too once it is empty.
 */
#include "logging/control.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "logging/config_file.h"
#include "logging/control_names.h"
#include "logging/names.h"
#include "logging/self_trace.h"
#include "logging/services.h"
#include "logging/system_info.h"
#include "platform/wait.h"

namespace Logging {
namespace {

// Both tags must be exactly 8 characters: Converse reads and compares 8 bytes, the encoders copy
// 8, and SendReply cuts the frame at offset 8. The terminating zero is not sent.
constexpr char kFrameMagic[] = "Log-mcsg";
// A peer that sends this tag ends the conversation without getting a reply.
constexpr char kNopMagic[] = "Nop--Nop";

// A failure is told from a result by its text alone, which begins with "Error: ". The two messages
// ending in a colon are completed with RcToString.
const char kUnsupported[] = "Error: unsupported command";
const char kInvalidParameters[] = "Error: invalid parameters";
const char kNoConfig[] = "Error: unable to retrieve channel config: ";
const char kNoReconfigure[] = "Error: unable to reconfigure channel: ";

// The words of a command line (split at blanks) and where each begins in the line.
struct Words {
    // The two vectors grow together: word list[i] begins at character starts[i] of the line. Prop
    // needs the offset to take a value from the line with its blanks.
    std::vector<std::string> list;
    std::vector<size_t> starts;
    size_t size() const { return list.size(); }
    const std::string& operator[](size_t i) const { return list[i]; }
};

// Only the space character separates words, and runs of it give no empty words: "  a  bc" gives
// "a" and "bc" with the starts 2 and 5. An empty or blank line gives no words at all.
Words SplitWords(const std::string& line) {
    Words words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        // Reached after trailing blanks; without it they would add an empty word.
        if (i == line.size()) break;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        words.list.push_back(line.substr(start, i - start));
        words.starts.push_back(start);
    }
    return words;
}

// The runtime's atoi, saturated to the signed 32-bit range and kept as a 32-bit pattern.
uint32_t AtoiClamped(const std::string& text) {
    // Text without a leading number gives 0, and anything after the digits is ignored, so "12x" is
    // 12. Clamping comes before narrowing: "4294967295" becomes 0x7FFFFFFF instead of wrapping,
    // while "-1" becomes 0xFFFFFFFF.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<uint32_t>(static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX)));
}

std::string Pair(std::string_view key, std::string_view value) { return FormatKeyValue(key, value, false); }

std::string JoinPairs(const std::vector<std::string>& pairs) {
    std::string out;
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i != 0) out += ',';
        out += pairs[i];
    }
    return out;
}

// Lives for one command line. Handlers that edit a channel work on a copy: Clone fills m_config,
// the handler changes it and Retune hands it back, so a bad argument found in between leaves the
// channel as it was. Tune builds a new configuration instead of a clone.
class Interpreter {
public:
    // The line is kept by reference and must outlive the object.
    Interpreter(ChannelControl& manager, const std::string& line) : m_manager(manager), m_line(line) {}

    std::string Run() {
        m_words = SplitWords(m_line);
        if (m_words.size() == 0) return kUnsupported;
        // A copy is lowered, so m_words keeps the text as typed: "LEVEL Net" finds the handler for
        // "level" and still names the channel "Net".
        std::string command = m_words[0];
        std::transform(command.begin(), command.end(), command.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        using Handler = std::string (Interpreter::*)();
        static const struct {
            const char* name;
            Handler handler;
        } CommandTable[] = {
            {"config", &Interpreter::Config},     {"default", &Interpreter::Default},
            {"delete", &Interpreter::Delete},     {"disable", &Interpreter::Enable},
            {"enable", &Interpreter::Enable},     {"flags", &Interpreter::Flags},
            {"level", &Interpreter::Level},       {"link", &Interpreter::Link},
            {"list", &Interpreter::List},         {"prop", &Interpreter::Prop},
            {"redirect", &Interpreter::Redirect}, {"stat", &Interpreter::Stat},
            {"trace", &Interpreter::Trace},       {"tune", &Interpreter::Tune},
            {"unlink", &Interpreter::Link},
        };
        for (const auto& entry : CommandTable) {
            if (command == entry.name) {
                // Has to be set before the call: Enable and Link each serve two commands and read
                // it to know which one was given.
                m_command = command;
                return (this->*entry.handler)();
            }
        }
        return kUnsupported;
    }

private:
    // Word i with "<default>" standing for the default channel's name.
    std::string Channel(size_t i) {
        // The index is not checked, so a handler compares the number of words with what it needs
        // before it comes here.
        return m_words[i] == "<default>" ? m_manager.GetDefaultChannel() : m_words[i];
    }

    // Clones the channel's configuration into `m_config`; the reply on failure, else "".
    std::string Clone() {
        const std::string channel = Channel(1);
        const uint32_t rc = m_manager.CloneChannelConfig(channel.c_str(), m_config);
        // A null configuration counts as a failure even when the code reports none; after an empty
        // reply the handlers can therefore use m_config without a test of their own.
        if (rc != LOGGING_RC_NOERROR || m_config == nullptr) return kNoConfig + RcToString(rc);
        return std::string();
    }

    // Second half of an edit. It dereferences m_config, so a Clone that succeeded must come first.
    std::string Retune() {
        const std::string channel = Channel(1);
        const uint32_t rc = m_manager.TuneChannel(channel.c_str(), *m_config);
        return rc == LOGGING_RC_NOERROR ? std::string("ok") : kNoReconfigure + RcToString(rc);
    }

    // The reply holds the fixed attributes first, then the properties listed with false, then
    // those listed with true, all joined by commas and closed by one semicolon.
    std::string Config() {
        if (m_words.size() < 2) return kInvalidParameters;
        if (std::string error = Clone(); !error.empty()) return error;
        const std::string channel = Channel(1);
        std::vector<std::string> pairs;
        // The name goes back as it was typed, so "<default>" is not replaced here, while the
        // lookups below use the resolved channel.
        pairs.push_back(Pair("name", m_words[1]));
        pairs.push_back(Pair("type", TypeToString(m_config->GetType())));
        pairs.push_back(Pair("enabled", m_config->enabled ? "yes" : "no"));
        pairs.push_back(Pair("level", LevelToString(m_config->level)));
        pairs.push_back(Pair("flags", FlagsToString(m_config->flags)));
        pairs.push_back(Pair("msgprefix", m_config->msgprefix));
        const std::string redirect = m_manager.GetRedirect(channel.c_str());
        pairs.push_back(Pair("redirect", redirect.empty() ? "<not redirected>" : redirect));
        std::string links;
        for (const std::string& link : m_manager.GetLinks(channel.c_str())) {
            if (!links.empty()) links += ' ';
            links += link;
        }
        pairs.push_back(Pair("links", links.empty() ? "<no links>" : links));
        for (const std::string& name : m_manager.GetPropertyName(channel.c_str(), false)) {
            std::string value;
            // Names and values come from separate calls. A name whose value cannot be read is left
            // out, and the rest of the reply is still sent.
            if (m_manager.GetProperty(channel.c_str(), name.c_str(), value) == LOGGING_RC_NOERROR) {
                pairs.push_back(Pair(name, value));
            }
        }
        const std::vector<std::string> overrides = m_manager.GetPropertyName(channel.c_str(), true);
        if (!overrides.empty()) {
            // Marks where the overrides begin; the pair is missing when there are none. Prop puts
            // the same marker before a single property of this kind.
            pairs.push_back(Pair("props", "1"));
            for (const std::string& name : overrides) {
                std::string value;
                if (m_manager.GetProperty(channel.c_str(), name.c_str(), value) == LOGGING_RC_NOERROR) {
                    pairs.push_back(Pair(name, value));
                }
            }
        }
        return JoinPairs(pairs) + ";";
    }

    // One word asks for the default channel and two words set it; more are refused. Given
    // "<default>", it sets the channel that is the default already.
    std::string Default() {
        if (m_words.size() == 1) return Pair("name", m_manager.GetDefaultChannel());
        if (m_words.size() != 2) return kInvalidParameters;
        const std::string channel = Channel(1);
        const uint32_t rc = m_manager.SetDefaultChannel(channel.c_str());
        return rc == LOGGING_RC_NOERROR ? std::string("ok")
                                        : "Error: unable to set default channel: " + RcToString(rc);
    }

    std::string Delete() {
        if (m_words.size() < 2) return kInvalidParameters;
        const std::string channel = Channel(1);
        const uint32_t rc = m_manager.RemoveChannel(channel.c_str());
        return rc == LOGGING_RC_NOERROR ? std::string("ok")
                                        : "Error: unable to delete channel: " + RcToString(rc);
    }

    std::string Enable() {
        if (m_words.size() < 2) return kInvalidParameters;
        if (std::string error = Clone(); !error.empty()) return error;
        // The command table leads here for "enable" and "disable" only, so any other text than
        // "enable" means "disable".
        m_config->enabled = m_command == "enable";
        return Retune();
    }

    // Two words report the flags. With more, the words together replace the whole set: the mask
    // starts at 0, not at the channel's present flags, and one invalid word returns before Retune,
    // so none of them takes effect.
    std::string Flags() {
        if (m_words.size() < 2) return kInvalidParameters;
        if (std::string error = Clone(); !error.empty()) return error;
        if (m_words.size() == 2) return Pair("flags", FlagsToString(m_config->flags));
        uint32_t mask = 0;
        for (size_t i = 2; i < m_words.size(); ++i) {
            if (!ParseFlags(m_words[i], mask)) return "Error: invalid flag: " + m_words[i];
        }
        m_config->flags = mask;
        return Retune();
    }

    // Two words report the level as bare text, not as a pair like the other attributes. A third
    // word sets it, and words after that are ignored.
    std::string Level() {
        if (m_words.size() < 2) return kInvalidParameters;
        if (std::string error = Clone(); !error.empty()) return error;
        if (m_words.size() == 2) return LevelToString(m_config->level);
        int32_t level = 0;
        if (!ParseLevel(m_words[2], level)) return "Error: invalid level identifier";
        m_config->level = level;
        return Retune();
    }

    // Serves "link" and "unlink"; either end may be given as "<default>".
    std::string Link() {
        if (m_words.size() < 3) return kInvalidParameters;
        const std::string from = Channel(1);
        const std::string to = Channel(2);
        if (m_command == "link") {
            const uint32_t rc = m_manager.LinkChannel(from.c_str(), to.c_str());
            return rc == LOGGING_RC_NOERROR ? std::string("ok")
                                            : "Error: unable to link channels: " + RcToString(rc);
        }
        const uint32_t rc = m_manager.UnlinkChannel(from.c_str(), to.c_str());
        return rc == LOGGING_RC_NOERROR ? std::string("ok")
                                        : "Error: unable to unlink channels: " + RcToString(rc);
    }

    std::string List() {
        const std::string defaultName = m_manager.GetDefaultChannel();
        std::string reply;
        for (const std::string& name : m_manager.GetChannelNames()) {
            std::unique_ptr<ChannelConfig> config;
            // The names were fetched earlier in a separate call, so a channel that cannot be
            // cloned now is skipped and does not end the list.
            if (m_manager.CloneChannelConfig(name.c_str(), config) != LOGGING_RC_NOERROR || config == nullptr)
                continue;
            // Tests the reply and not the position in the loop, because a skipped first channel
            // must not leave a semicolon at the start.
            if (!reply.empty()) reply += ';';
            reply += JoinPairs({Pair("name", name), Pair("type", TypeToString(config->GetType())),
                                Pair("enabled", config->enabled ? "1" : "0"),
                                Pair("level", LevelToString(config->level)),
                                Pair("default", name == defaultName ? "1" : "0")});
        }
        return reply;
    }

    // A third word without "=" reads the property it names; with "=" it sets the property.
    std::string Prop() {
        if (m_words.size() < 3) return kInvalidParameters;
        const std::string channel = Channel(1);
        const std::string& word = m_words[2];
        const size_t equals = word.find('=');
        if (equals != std::string::npos) {
            // The value runs to the end of the line, blanks included; it starts at the first "="
            // of the property word (a channel name may hold "=" too).
            const std::string name = word.substr(0, equals);
            // In "prop net file=a b.log" the third word starts at 9 and its "=" is at 4 within it,
            // so the value is taken from 14 and is "a b.log". With nothing after the "=" the value
            // is empty.
            const std::string value = m_line.substr(m_words.starts[2] + equals + 1);
            const uint32_t rc = m_manager.SetProperty(channel.c_str(), name.c_str(), value.c_str());
            return rc == LOGGING_RC_NOERROR ? std::string("ok")
                                            : "Error: unable to set property: " + RcToString(rc);
        }
        std::string value;
        const uint32_t rc = m_manager.GetProperty(channel.c_str(), word.c_str(), value);
        if (rc != LOGGING_RC_NOERROR) return "Error: unable to get property: " + RcToString(rc);
        const std::vector<std::string> table = m_manager.GetPropertyName(channel.c_str(), false);
        const bool inTable = std::find(table.begin(), table.end(), word) != table.end();
        // A property outside the plain list gets the "props" marker in front, as in the reply of
        // Config.
        return (inTable ? std::string() : Pair("props", "1") + ",") + Pair(word, value);
    }

    std::string Redirect() {
        if (m_words.size() < 3) return kInvalidParameters;
        const std::string channel = Channel(1);
        uint32_t rc;
        if (m_words[2] == "<self>") {
            rc = m_manager.RedirectChannel(channel.c_str(), LOG_RESERVED_CHANNEL);
        } else {
            // Here "<default>" is passed on as an empty target and not resolved to a channel name
            // as Channel would do; a redirection to the present default by name is a different
            // request.
            const std::string target = m_words[2] == "<default>" ? std::string() : m_words[2];
            rc = m_manager.RedirectChannel(channel.c_str(), target.c_str());
        }
        return rc == LOGGING_RC_NOERROR ? std::string("ok")
                                        : "Error: unable to set redirection: " + RcToString(rc);
    }

    std::string Stat() {
        std::string reply;
        for (const auto& entry : m_manager.GetStatistics()) {
            // Given a value at the start because it is printed even when GetUsageCount returns
            // false.
            uint64_t usage = 0;
            const bool exists = m_manager.GetUsageCount(entry.first.c_str(), usage);
            if (!reply.empty()) reply += ';';
            reply +=
                JoinPairs({Pair("name", entry.first), Pair("count", std::to_string(entry.second)),
                           Pair("exists", exists ? "1" : "0"), Pair("usageCount", std::to_string(usage))});
        }
        return reply;
    }

    std::string Trace() {
        if (m_words.size() > 3) return kInvalidParameters;
        return "Error: tracepoint with specified id is not registered";
    }

    // Describes the channel anew: an option that is not given takes the fallback written here, not
    // the channel's current value. The kind is matched without regard to case.
    std::string Tune() {
        if (m_words.size() < 3) return kInvalidParameters;
        const std::string channel = Channel(1);
        std::string kind = m_words[2];
        std::transform(kind.begin(), kind.end(), kind.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The options are the fourth word alone, so a blank ends them and later words are ignored.
        const Options options =
            ParseOptions(m_words.size() > 3 ? std::string_view(m_words[3]) : std::string_view());
        // The builders take unsigned numbers, so a fallback of -1 reaches them as 0xFFFFFFFF.
        auto number = [&](const char* key, int32_t fallback) {
            return AtoiClamped(GetOption(options, key, fallback));
        };
        std::unique_ptr<ChannelConfig> config;
        if (kind == "null") {
            config = MakeDefaultConfig(LOG_TYPE_NULL);
        } else if (kind == "debugger") {
            config = MakeDefaultConfig(LOG_TYPE_DEBUGGER);
        } else if (kind == "console") {
            config = MakeDefaultConfig(LOG_TYPE_CONSOLE);
        } else if (kind == "file") {
            const std::string file = GetOption(options, "file", "");
            if (file.empty()) return "Error: invalid file name";
            config = MakeFileConfig(file, ParseBool(GetOption(options, "append", "1")),
                                    number("maxSize", 1048576), false);
        } else if (kind == "sharedfile") {
            const std::string file = GetOption(options, "file", "");
            if (file.empty()) return "Error: invalid file name";
            config = MakeSharedFileConfig(file, number("maxSize", 33554432), number("timeout", 3000), false);
        } else if (kind == "filefolder") {
            const std::string folder = GetOption(options, "folder", "");
            if (folder.empty()) return "Error: invalid file name";
            config = MakeFileFolderConfig(
                folder, GetOption(options, "prefix", ""), GetOption(options, "extension", ""),
                number("maxFiles", -1), number("maxAge", 168), number("maxSize", -1), 1800000, std::string());
        } else if (kind == "logscope") {
            config = MakeLogScopeConfig(GetOption(options, "prefix", ""), number("maxSize", 1048576),
                                        number("maxFiles", 10),
                                        ParseCompressMode(GetOption(options, "compress", "1")), false);
        } else {
            return "Error: unable to tune channel: " + RcToString(LOGGING_RC_INVALID_PARAM);
        }
        if (config == nullptr) return "Error: unable to tune channel: " + RcToString(LOGGING_RC_INTERNAL);
        const uint32_t rc = m_manager.TuneChannel(channel.c_str(), *config);
        return rc == LOGGING_RC_NOERROR ? std::string("ok")
                                        : "Error: unable to tune channel: " + RcToString(rc);
    }

    ChannelControl& m_manager;
    const std::string& m_line;
    Words m_words;
    std::string m_command;
    // Null until Clone succeeds.
    std::unique_ptr<ChannelConfig> m_config;
};

// Lowest byte first whatever the byte order of the host: 0x105 is sent as 05 01 00 00. Converse
// puts a length together in the same order.
void PutU32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Reads exactly `size` bytes within `partMs` and within `bounds`; false at once when the stop of
// the bounds is signalled (the worker is asked to stop).
bool ReadExactly(int fd, void* buffer, size_t size, int partMs, const Platform::WaitBounds& bounds) {
    auto* at = static_cast<uint8_t*>(buffer);
    // One deadline is set for the whole part before the loop, so a peer that sends single bytes
    // does not gain time with each of them.
    const Platform::WaitBounds part = bounds.Within(Platform::Deadline::After(partMs));
    // A size of 0 succeeds without waiting; an empty request passes this way and is answered as an
    // unsupported command.
    while (size != 0) {
        if (Platform::WaitFor(fd, POLLIN, part) != Platform::WaitResult::Ready) return false;
        const ssize_t got = ::recv(fd, at, size, 0);
        // A signal or a readiness that has passed is no failure: the loop waits again, still under
        // the same deadline.
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero means that the peer closed its end. The buffer may be partly filled by then, so it
        // must not be used after false.
        if (got <= 0) return false;
        at += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// The counterpart of ReadExactly, bounded by its own time and the stop event but not by the
// deadline of the conversation: a request that was read late can still be answered.
bool WriteExactly(int fd, const uint8_t* data, size_t size, int partMs, const Platform::PollableEvent& stop) {
    const Platform::WaitBounds part(stop, Platform::Deadline::After(partMs));
    while (size != 0) {
        if (Platform::WaitFor(fd, POLLOUT, part) != Platform::WaitResult::Ready) return false;
        // Without MSG_NOSIGNAL, a peer that has gone would raise SIGPIPE, which by default ends
        // the whole process.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

void SendReply(int fd, const std::string& reply, const Platform::PollableEvent& stop) {
    // Bytes 0 to 7 are the tag, 8 to 11 the length, and the text with its final zero starts at 12.
    const std::vector<uint8_t> frame = EncodeReplyFrame(reply);
    // Magic, length and text in turn, each within its own time; a failure ends silently.
    if (!WriteExactly(fd, frame.data(), 8, kControlPartMs, stop)) return;
    if (!WriteExactly(fd, frame.data() + 8, 4, kControlPartMs, stop)) return;
    WriteExactly(fd, frame.data() + 12, frame.size() - 12, kControlPartMs, stop);
}

// Answers at most one request per connection. The caller keeps ownership of the descriptor and
// closes it.
void Converse(ChannelControl& manager, int fd, const Platform::PollableEvent& stop) {
    const Platform::WaitBounds conversation(stop, Platform::Deadline::After(kControlConversationMs));
    char magic[8];
    while (ReadExactly(fd, magic, sizeof magic, kControlPartMs, conversation)) {
        if (std::memcmp(magic, kNopMagic, 8) == 0) return;
        // Eight unknown bytes are dropped and the next eight are read, so a tag is recognised only
        // at a multiple of 8 bytes from the start. The conversation's deadline limits how long
        // this goes on.
        if (std::memcmp(magic, kFrameMagic, 8) != 0) continue;
        uint8_t lengthBytes[4];
        if (!ReadExactly(fd, lengthBytes, 4, kControlPartMs, conversation)) return;
        // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or
        // more would be shifted into the sign bit.
        const uint32_t length =
            static_cast<uint32_t>(lengthBytes[0]) | static_cast<uint32_t>(lengthBytes[1]) << 8 |
            static_cast<uint32_t>(lengthBytes[2]) << 16 | static_cast<uint32_t>(lengthBytes[3]) << 24;
        // Checked before the text is read, since the buffer below has a fixed size. The limit
        // itself is refused too, which leaves at least one zero byte after the longest request.
        if (length >= kMaxRequestLength) {
            SelfTraceFormat("Control: request of %u bytes refused", length);
            return;
        }
        char text[kMaxRequestLength] = {};
        if (!ReadExactly(fd, text, length, kControlPartMs, conversation)) return;
        // The line ends at the first zero byte or at the stated length, so it comes out the same
        // whether or not the sender counted a terminating zero.
        const std::string line(text, ::strnlen(text, length));
        SendReply(fd, ExecuteCommand(manager, line), stop);
        return;
    }
}

// Uses lstat, so a symbolic link fails the folder test instead of being followed. The owner must
// be the effective user and group and others must have no rights: 0700 passes, while 0750 leaves
// 050 under the mask and fails.
bool IsPrivateFolder(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 0077) == 0;
}

} // namespace

std::string ExecuteCommand(ChannelControl& manager, const std::string& line) {
    return Interpreter(manager, line).Run();
}

// Runs the commands in order and drops their replies, so one that fails does not keep the next
// from running.
void RunEnvCommands(ChannelControl& manager, const std::string& commands) {
    for (const std::string& command : SplitString(commands, ';')) {
        if (SplitWords(command).size() == 0) continue;
        ExecuteCommand(manager, command);
    }
}

// The length counts the final zero: "ok" has length 3 and makes a frame of 8 + 4 + 3 = 15 bytes.
std::vector<uint8_t> EncodeReplyFrame(std::string_view text) {
    std::vector<uint8_t> out(kFrameMagic, kFrameMagic + 8);
    PutU32(out, static_cast<uint32_t>(text.size() + 1));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    return out;
}

// Unlike a reply, a request carries no final zero and does not count one: "list" has length 4 and
// makes 16 bytes.
std::vector<uint8_t> EncodeRequestFrame(std::string_view text) {
    std::vector<uint8_t> out(kFrameMagic, kFrameMagic + 8);
    PutU32(out, static_cast<uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

bool IsPeerAllowed(uid_t peer, uid_t self) { return peer == self || peer == 0; }

// The first of the user's private runtime folder, $TMPDIR and /tmp where an endpoint's whole path
// fits a socket's address: a deep $TMPDIR leaves it to /tmp, where the private folder is made as
// anywhere else.
static std::string ControlBase() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Taken only as an absolute path, since a relative one would change its meaning with the
    // working directory.
    if (runtime != nullptr && runtime[0] == '/' && ControlPathFits(runtime) && IsPrivateFolder(runtime))
        return runtime;
    const char* temp = std::getenv("TMPDIR");
    // This folder need not be private itself, as /tmp is not either: ControlFolder makes and
    // checks the private folder beneath it.
    if (temp != nullptr && temp[0] == '/' && ControlPathFits(temp)) return temp;
    return kControlLastBase;
}

// Only computes the path and creates nothing. It depends on the environment and the effective user
// at the time of the call, so another process arrives at the same path only if these match.
std::string MakePipeName(uint32_t pid) {
    return ControlBase() + "/" + ControlFolderName(::geteuid()) + "/" + ControlEndpointName(pid);
}

std::string ControlFolder() {
    const std::string folder = ControlBase() + "/" + ControlFolderName(::geteuid());
    // A folder that exists already is accepted at this point, but it may belong to someone else or
    // be a link, hence the check that follows. An empty result means that there is no usable
    // folder.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
    return IsPrivateFolder(folder) ? folder : std::string();
}

// Works from the process id alone, without a ControlEndpoint, and closes no descriptor. Failures
// are ignored; rmdir leaves a folder that still holds other endpoints.
void RemoveControlEndpoint() {
    const std::string path = MakePipeName(static_cast<uint32_t>(::getpid()));
    ::unlink(path.c_str());
    ::rmdir(path.substr(0, path.rfind('/')).c_str());
}

ControlEndpoint::~ControlEndpoint() { Close(); }

void ControlEndpoint::Close() {
    // Only an endpoint that was opened is removed, which makes a second Close, or one before Open,
    // do nothing.
    if (m_fd != -1) {
        ::close(m_fd);
        ::unlink(m_path.c_str());
        // The folder goes with the last endpoint in it (it stays while others use it).
        ::rmdir(m_path.substr(0, m_path.rfind('/')).c_str());
    }
    m_fd = -1;
    m_path.clear();
}

bool ControlEndpoint::Open(const std::string& name) {
    Close();
    // A second attempt when another process removed the folder as its last endpoint went.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Asked for within the loop, so that the second attempt creates the folder again.
        const std::string folder = ControlFolder();
        if (folder.empty()) {
            SelfTraceFormat("Control: no private folder for the control endpoint");
            return false;
        }
        // A failure leaves no folder behind: it goes when no other endpoint is in it.
        auto fail = [&folder] {
            ::rmdir(folder.c_str());
            return false;
        };
        const std::string path = folder + "/" + name;
        sockaddr_un address{};
        // The terminating zero has to fit as well, so a path exactly as long as sun_path is
        // already too long.
        if (path.size() >= sizeof address.sun_path) {
            SelfTraceFormat("Control: endpoint path too long: %s", path.c_str());
            return fail();
        }
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd == -1) return fail();
        // A socket left by an earlier process of the same id; the folder is ours alone.
        ::unlink(path.c_str());
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd, 1) == 0) {
            // Kept only once both bind and listen have succeeded, so Close never removes a path
            // that this object did not bind.
            m_fd = fd;
            m_path = path;
            return true;
        }
        // Saved at once, because close may change errno.
        const int error = errno;
        ::close(fd);
        // ENOENT means that the folder vanished between ControlFolder and bind, the one case worth
        // another attempt.
        if (error != ENOENT) {
            SelfTraceFormat("Control: unable to listen at %s. error %i", path.c_str(), error);
            return fail();
        }
    }
    return false;
}

// Handles one client and keeps the calling thread until that conversation ends; the stop event
// cuts its waits short.
void ControlEndpoint::ServeControlPipe(ChannelControl& manager, const Platform::PollableEvent& stop) {
    // The listening socket does not block, so the call returns at once when no client is waiting.
    // The client's socket is made non-blocking too, which the read and write loops rely on.
    const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client == -1) return;
    ucred peer{};
    socklen_t length = sizeof peer;
    // The kernel supplies these credentials, not the peer. They are checked before a single byte
    // is read, and a peer whose user cannot be found out is refused.
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        !IsPeerAllowed(peer.uid, ::geteuid())) {
        SelfTraceFormat("Control: peer of user %u refused", static_cast<unsigned>(peer.uid));
        ::close(client);
        return;
    }
    Converse(manager, client, stop);
    ::close(client);
}

} // namespace Logging
