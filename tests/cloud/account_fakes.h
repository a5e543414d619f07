// Stand-ins for the account server client's tests (with the chain helpers of every cloud test): a transport
// that records what is posted and answers scripted results, a capture of the "backup-api" channel, and a
// reader of posted request documents.
#pragma once

#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cloud/account_readers.h"
#include "cloud_test_support.h"
#include "core/error.h"
#include "core/text_conversion.h"
#include "formats/xml_node.h"
#include "logging/channel_config.h"
#include "logging/log_api.h"
#include "logging/manager.h"
#include "net/http/http_errors.h"
#include "net/http/transport.h"

namespace AccountTest {

using CloudTest::At;
using CloudTest::Codes;
using CloudTest::Text;

// One scripted answer of the fake transport: a result, or an error it throws.
using Reply = std::function<Http::TransportResult(const Http::TransportRequest&)>;

inline Reply Answer(int32_t status, const std::string& body) {
    return [status, body](const Http::TransportRequest&) {
        Http::TransportResult result;
        result.ResponseCode = status;
        result.Body.assign(body.begin(), body.end());
        result.Server = Http::ServerAddress("https://api.kestrin.example", -1);
        return result;
    };
}

inline Reply Throw(const Common::Error& error) {
    return [error](const Http::TransportRequest&) -> Http::TransportResult { throw error; };
}

// What the fake transport saw and will answer; shared with the test after the transport is
// handed to the factory.
struct TransportScript {
    std::vector<Http::TransportRequest> Posted;
    std::deque<Reply> Replies;
    // Answered when no scripted reply is left.
    Reply Fallback = Answer(500, "no reply scripted");
};

class FakeTransport : public Http::Transport {
public:
    explicit FakeTransport(std::shared_ptr<TransportScript> script) : m_script(std::move(script)) {}

    Http::TransportResult Post(const Http::TransportRequest& request) override {
        m_script->Posted.push_back(request);
        Reply reply = m_script->Fallback;
        if (!m_script->Replies.empty()) {
            reply = m_script->Replies.front();
            m_script->Replies.pop_front();
        }
        return reply(request);
    }
    Http::TransportResult Head(const Http::TransportRequest&) override { return Unexpected(); }
    Http::TransportResult Get(const Http::TransportRequest&) override { return Unexpected(); }
    Http::TransportResult PostMultipart(const Http::TransportRequest&, const Http::MultipartPart&) override {
        return Unexpected();
    }
    Http::TransportResult Put(const Http::TransportRequest&) override { return Unexpected(); }
    Http::TransportResult Delete(const Http::TransportRequest&) override { return Unexpected(); }
    Http::TransportResult Patch(const Http::TransportRequest&) override { return Unexpected(); }

private:
    static Http::TransportResult Unexpected() {
        ADD_FAILURE() << "the account server client only posts";
        return Http::TransportResult();
    }

    std::shared_ptr<TransportScript> m_script;
};

// Records of one channel as "<level>|<text>", for the life of the object.
class ChannelCapture {
public:
    explicit ChannelCapture(const char* channel, int32_t level = DEBUG_TRACE) : m_channel(channel) {
        m_slot.owner = this;
        m_slot.table.AddRef = [](_log_trace_logic*) {};
        m_slot.table.Release = [](_log_trace_logic*) -> int32_t { return 1; };
        m_slot.table.Trace = [](_log_trace_logic* t, const char*, int32_t level, uint16_t, uint16_t,
                                const char16_t* text) { Owner(t)->Add(level, text); };
        m_slot.table.TraceWithFields = [](_log_trace_logic* t, const char*, int32_t level, uint16_t, uint16_t,
                                          const char16_t* text, const _log_field*,
                                          int32_t) { Owner(t)->Add(level, text); };
        m_slot.table.TraceError = [](_log_trace_logic* t, const char*, int32_t level, log_error_ref) {
            Owner(t)->Add(level, u"<error>");
        };
        Logging::CustomConfig config;
        config.level = level;
        config.flags = 0;
        config.SetTracer(&m_slot.table);
        Logging::LoggingManager::Instance().TuneChannel(channel, config);
    }
    ~ChannelCapture() { Logging::LoggingManager::Instance().RemoveChannel(m_channel.c_str()); }
    ChannelCapture(const ChannelCapture&) = delete;
    ChannelCapture& operator=(const ChannelCapture&) = delete;

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_lines;
    }

private:
    struct Slot {
        _log_trace_logic table;
        ChannelCapture* owner;
    };
    static ChannelCapture* Owner(_log_trace_logic* t) { return reinterpret_cast<Slot*>(t)->owner; }
    void Add(int32_t level, const char16_t* text) {
        std::string line = std::to_string(level) + "|" + Common::UnicodeToUtf8(text != nullptr ? text : u"");
        std::lock_guard<std::mutex> lock(m_lock);
        m_lines.push_back(std::move(line));
    }

    Slot m_slot{};
    std::string m_channel;
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// The (name, value) pairs of the Data element of a posted request document, in order; groups
// give their name with the value "<group>".
inline std::vector<std::pair<std::string, std::string>> PostedData(const Http::TransportRequest& request) {
    const std::string body(request.Body.begin(), request.Body.end());
    std::unique_ptr<xml_node> root = Backup::Online::ResponseDeserializerBase::GetRootTag(body);
    std::vector<std::pair<std::string, std::string>> data;
    for (const auto& child : root->FindChild("Data")->children)
        data.emplace_back(child->Name, child->children.empty()
                                           ? Backup::Online::ResponseDeserializerBase::GetElementValue(*child)
                                           : "<group>");
    return data;
}

inline std::string PostedAction(const Http::TransportRequest& request) {
    const std::string body(request.Body.begin(), request.Body.end());
    std::unique_ptr<xml_node> root = Backup::Online::ResponseDeserializerBase::GetRootTag(body);
    return Backup::Online::ResponseDeserializerBase::GetElementValue(*root->FindChild("Action"));
}

// A reply document of the account server; `data` is the inside of Data (none when null).
inline std::string ReplyDocument(const std::string& status, const std::string& description,
                                 const char* data = nullptr) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE RequestRPC>\n<ResponseRPC version=\"2.0\">\n"
        "<Status>" +
        status + "</Status>\n<Description>" + description + "</Description>\n";
    if (data != nullptr) body += std::string("<Data>") + data + "</Data>\n";
    return body + "</ResponseRPC>\n";
}

} // namespace AccountTest
