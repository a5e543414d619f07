#include "logging/gate_backend.h"

#include <poll.h>

#include "logging/manager.h"
#include "logging/names.h"
#include "logging/self_trace.h"
#include "logging/system_info.h"

namespace Logging {

GateBackend::GateBackend(uint16_t minPort, uint16_t maxPort)
    : BaseBackend<GateConfig>(LOG_KIND_OWN_LOCK), minPort_(minPort), maxPort_(maxPort) {}

void GateBackend::RegisterProperties() {
    ClearProperties();
    AddProperty("server", true, &config_.server);
    AddProperty("port", true, &config_.port);
    AddProperty("serial", true, &serial_);
    AddProperty("minPort", true, &minPort_);
    AddProperty("maxPort", true, &maxPort_);
    AddProperty("filter", true, &config_.filter);
}

uint32_t GateBackend::Open(const char*) {
    socket_.Close();
    remote_.clear();
    requestPending_ = false;
    if (config_.server.empty() || config_.port == 0 || config_.port > 0xFFFF) return LOGGING_RC_INVALID_PARAM;
    if (!MakeAddress(config_.server, static_cast<uint16_t>(config_.port), target_))
        return LOGGING_RC_INVALID_PARAM;
    // The receiver adds its own header and line end.
    config_.flags = OF_DUMPERROR | OF_NOLF;
    if (!config_.enabled) return LOGGING_RC_NOERROR;
    if (socket_.Bind(static_cast<uint16_t>(minPort_), static_cast<uint16_t>(maxPort_)) == 0) {
        return LOGGING_RC_INTERNAL;
    }
    if (config_.filter) {
        requestPending_ = true;
        const std::vector<uint8_t> request = EncodeListRequest();
        socket_.SendTo(target_, request.data(), request.size());
    }
    return LOGGING_RC_NOERROR;
}

bool GateBackend::IsFiltered(const LogRecord& record) {
    if (config_.filter) return false;
    return Backend::IsFiltered(record);
}

void GateBackend::RequestChannelList() {
    if (!requestPending_) return;
    remote_.clear();
    std::vector<uint8_t> buffer(kMaxRecordPacket);
    for (;;) {
        const bool waited = requestPending_;
        requestPending_ = false;
        const uint32_t start = GetTickCount();
        size_t got = 0;
        sockaddr_in sender{};
        for (;;) {
            got = socket_.Receive(buffer.data(), buffer.size(), sender);
            if (got != 0 || !waited) break;
            const uint32_t now = GetTickCount();
            if (now < start || now - start >= listWaitMs_) break;
            pollfd fd{socket_.Descriptor(), POLLIN, 0};
            ::poll(&fd, 1, 1);
        }
        if (got == 0) return;
        if (!ParseChannelList(buffer.data(), got, remote_)) return;
        requestPending_ = true;
    }
}

const RemoteChannel* GateBackend::FindRemoteConfig(const std::string& name) const {
    for (const RemoteChannel& entry : remote_) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

bool GateBackend::PassesRemoteFilter(LogRecord& record) {
    RequestChannelList();
    if (remote_.empty()) return true;
    const char* display = record.DisplayChannel();
    const RemoteChannel* entry = nullptr;
    if (display == nullptr || *display == '\0' || LoggingManager::Instance().GetDefaultChannel() == display) {
        for (const RemoteChannel& candidate : remote_) {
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
    if (!record.IsRedirected() && config_.filter && !PassesRemoteFilter(record)) return;
    RecordPacket packet;
    packet.serial = ++serial_;
    packet.level = record.Level();
    packet.module = record.Module();
    packet.code = record.Code();
    packet.threadId = ThreadId();
    const uint32_t flags = GetEffectiveFlags();
    packet.time = record.FormatTime(flags);
    packet.message = record.FormatLine(flags, Prefix());
    const char* display = record.DisplayChannel();
    if (display != nullptr && *display != '\0' &&
        (record.IsRedirected() || LoggingManager::Instance().GetDefaultChannel() != display)) {
        packet.channel = display;
    }
    const std::vector<uint8_t> bytes = EncodeRecordPacket(packet);
    // The note about a failed send may itself reach this gate ("logging-trace" as a gate): one
    // note per thread at a time.
    static thread_local bool reporting = false;
    if ((bytes.empty() || !socket_.SendTo(target_, bytes.data(), bytes.size())) && !reporting) {
        reporting = true;
        SelfTraceLevel(DEBUG_TRACE, "GateBackend: unable to send packet to %s:%i error\n",
                       config_.server.c_str(), static_cast<int>(config_.port));
        reporting = false;
    }
}

} // namespace Logging
