/*
 * Sends log records as datagrams to one receiver and, with the filter on, drops those the
 * receiver's channels would not take. Open resolves the target, binds the socket and sends the
 * request for the channel list, but does not wait for the answer. The first Write that needs the
 * filter collects the list into m_remote, and later ones judge by that copy until the next Open.
 * Open must therefore have succeeded on an enabled channel before records are written.
 */
#include "logging/gate_backend.h"

#include <poll.h>

#include "logging/names.h"
#include "logging/self_trace.h"
#include "logging/services.h"
#include "logging/system_info.h"
#include "platform/wait.h"

namespace Logging {

GateBackend::GateBackend(ChannelControl& channels, uint16_t minPort, uint16_t maxPort)
    : BaseBackend<GateConfig>(LOG_KIND_OWN_LOCK), m_channels(channels), m_minPort(minPort),
      m_maxPort(maxPort) {}

void GateBackend::RegisterProperties() {
    ClearProperties();
    AddProperty("server", true, &m_config.server);
    AddProperty("port", true, &m_config.port);
    AddProperty("serial", true, &m_serial);
    AddProperty("minPort", true, &m_minPort);
    AddProperty("maxPort", true, &m_maxPort);
    AddProperty("filter", true, &m_config.filter);
}

// Old socket, list and pending request go first, so a failed reopen does not keep sending to the
// former target. The port must be 1 to 65535: 65536 would become 0 in the 16-bit cast below. A
// disabled channel opens successfully without a socket.
uint32_t GateBackend::Open(const char*) {
    m_socket.Close();
    m_remote.clear();
    m_requestPending = false;
    if (m_config.server.empty() || m_config.port == 0 || m_config.port > 0xFFFF)
        return LOGGING_RC_INVALID_PARAM;
    if (!MakeAddress(m_config.server, static_cast<uint16_t>(m_config.port), m_target))
        return LOGGING_RC_INVALID_PARAM;
    // The receiver adds its own header and line end.
    m_config.flags = OF_DUMPERROR | OF_NOLF;
    if (!m_config.enabled) return LOGGING_RC_NOERROR;
    if (m_socket.Bind(static_cast<uint16_t>(m_minPort), static_cast<uint16_t>(m_maxPort)) == 0) {
        return LOGGING_RC_INTERNAL;
    }
    if (m_config.filter) {
        m_requestPending = true;
        const std::vector<uint8_t> request = EncodeListRequest();
        m_socket.SendTo(m_target, request.data(), request.size());
    }
    return LOGGING_RC_NOERROR;
}

// With the filter on, the channel's own level drops nothing here; Write leaves the decision to the
// receiver's list.
bool GateBackend::IsFiltered(const LogRecord& record) {
    if (m_config.filter) return false;
    return Backend::IsFiltered(record);
}

// Each datagram that parses sets the pending flag again and so allows a fresh wait for the next
// one. The flag stays clear once a wait yields nothing or parsing answers false, so later records
// do not wait again.
void GateBackend::RequestChannelList() {
    if (!m_requestPending) return;
    m_remote.clear();
    std::vector<uint8_t> buffer(kMaxRecordPacket);
    for (;;) {
        const bool waited = m_requestPending;
        m_requestPending = false;
        const uint32_t start = GetTickCount();
        size_t got = 0;
        sockaddr_in sender{};
        for (;;) {
            got = m_socket.GetReceived(buffer.data(), buffer.size(), sender);
            // Only the receiver answers; a datagram of anyone else is dropped.
            if (got != 0 && sender.sin_addr.s_addr == m_target.sin_addr.s_addr &&
                sender.sin_port == m_target.sin_port) {
                break;
            }
            got = 0;
            const uint32_t now = GetTickCount();
            // The start is not moved by foreign datagrams, so they cannot prolong the wait. With a
            // limit of 5000 ms, 3000 ms gone leaves 2000 for WaitFor. A tick count below the start
            // has wrapped round and ends the wait.
            if (!waited || now < start || now - start >= m_listWaitMs) break;
            // Bounded by the list's wait alone (NeverSignalled()): a line logged while the run
            // stops is still sent with the receiver's filter.
            Platform::WaitFor(m_socket.Descriptor(), POLLIN,
                              Platform::WaitBounds(Platform::NeverSignalled(),
                                                   Platform::Deadline::After(m_listWaitMs - (now - start))));
        }
        if (got == 0) return;
        if (!ParseChannelList(buffer.data(), got, m_remote)) return;
        m_requestPending = true;
    }
}

// The pointer leads into m_remote and is good only until the list is next cleared or extended.
const ChannelListEntry* GateBackend::FindRemoteConfig(const std::string& name) const {
    for (const ChannelListEntry& entry : m_remote) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

// Without a list everything passes, so a silent receiver costs no records; with one, a channel it
// does not name is rejected. Records of this process's default channel are matched with the entry
// flagged as default, whatever its name.
bool GateBackend::PassesRemoteFilter(LogRecord& record) {
    RequestChannelList();
    if (m_remote.empty()) return true;
    const char* display = record.DisplayChannel();
    const ChannelListEntry* entry = nullptr;
    if (display == nullptr || *display == '\0' || m_channels.GetDefaultChannel() == display) {
        for (const ChannelListEntry& candidate : m_remote) {
            if ((candidate.flags & kEntryDefault) != 0) {
                entry = &candidate;
                break;
            }
        }
    } else {
        entry = FindRemoteConfig(display);
    }
    return entry != nullptr && entry->config->enabled && record.Level() >= entry->config->level;
}

void GateBackend::Write(LogRecord& record) {
    if (!record.IsRedirected() && m_config.filter && !PassesRemoteFilter(record)) return;
    RecordPacket packet;
    // Counted before encoding and sending, so a failed packet uses up a number while a filtered
    // record does not.
    packet.serial = ++m_serial;
    packet.level = record.Level();
    packet.module = record.Module();
    packet.code = record.Code();
    packet.threadId = ThreadId();
    const uint32_t flags = GetEffectiveFlags();
    packet.time = record.FormatTime(flags);
    packet.message = record.FormatLine(flags, Prefix());
    const char* display = record.DisplayChannel();
    // The default channel's name is left out unless the record is redirected, so that the receiver
    // picks its own default channel.
    if (display != nullptr && *display != '\0' &&
        (record.IsRedirected() || m_channels.GetDefaultChannel() != display)) {
        packet.channel = display;
    }
    const std::vector<uint8_t> bytes = EncodeRecordPacket(packet);
    // The note about a failed send may itself reach this gate ("logging-trace" as a gate): one
    // note per thread at a time.
    static thread_local bool reporting = false;
    // An empty encoding counts as a failure and skips the send.
    if ((bytes.empty() || !m_socket.SendTo(m_target, bytes.data(), bytes.size())) && !reporting) {
        reporting = true;
        SelfTraceLevel(DEBUG_TRACE, "GateBackend: unable to send packet to %s:%i error\n",
                       m_config.server.c_str(), static_cast<int>(m_config.port));
        reporting = false;
    }
}

} // namespace Logging
