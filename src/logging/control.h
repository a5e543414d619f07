// The control channel: command lines that inspect and change the logging of a running program,
// given through the environment (LOGGING_INIT_CMD, LOGGING_POST_INIT_CMD, ";"-separated) or sent
// by a local client over the control endpoint.
//
// The endpoint is a Unix domain socket named "logging-control-<pid>" in a folder only this user
// may enter ("kestrin-logging-<uid>" under $XDG_RUNTIME_DIR, else under $TMPDIR, else under /tmp:
// the first that is usable and short enough for a socket's path). It serves peers of the same
// user or root only. One command per connection, in both directions the
// frame "Log-mcsg", a 32-bit little-endian length and the text (a reply's text ends with a NUL
// that the length counts); a request may instead be "Nop--Nop", which ends the conversation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/wait.h"

namespace Logging {

class ChannelControl;

// Requests must be shorter than this.
inline constexpr uint32_t kMaxRequestLength = 256;
// Time for each part of a conversation, and for the whole of it.
inline constexpr int kControlPartMs = 3000;
inline constexpr int kControlConversationMs = 10000;

// Runs one command line and answers its reply text.
std::string ExecuteCommand(ChannelControl& manager, const std::string& line);
// Runs every ";"-separated command of `commands`; replies are discarded.
void RunEnvCommands(ChannelControl& manager, const std::string& commands);

// A frame carrying `text` (a reply: the text and its NUL).
std::vector<uint8_t> EncodeReplyFrame(std::string_view text);
// A request frame carrying `text` without a NUL (what a client sends).
std::vector<uint8_t> EncodeRequestFrame(std::string_view text);

// True for a peer this process serves: the same user or root.
bool IsPeerAllowed(uid_t peer, uid_t self);

// The private folder of the endpoints (made 0700 when missing), or "" when it cannot be made or
// is not a folder of this user that only this user may enter.
std::string ControlFolder();
// The endpoint path of process `pid` (its folder is not made).
std::string MakePipeName(uint32_t pid);
// Removes this process's endpoint and, when no other endpoint is left in it, the private folder;
// for a process about to end without shutting the library down (the worker's descriptor stays
// open until then). Only unlink and rmdir: safe while the worker still runs.
void RemoveControlEndpoint();

// The listening endpoint of the worker.
class ControlEndpoint {
public:
    ControlEndpoint() = default;
    ~ControlEndpoint();
    ControlEndpoint(const ControlEndpoint&) = delete;
    ControlEndpoint& operator=(const ControlEndpoint&) = delete;

    // Binds and listens at the path of `name` in the private folder; false on failure.
    bool Open(const std::string& name);
    void Close();
    int Descriptor() const { return m_fd; }
    const std::string& Path() const { return m_path; }
    // Accepts one waiting client and serves its conversation (bounded in time, and ended at
    // once when `stop` is signalled).
    void ServeControlPipe(ChannelControl& manager, const Platform::PollableEvent& stop);

private:
    int m_fd = -1;
    std::string m_path;
};

} // namespace Logging
