// Trace dispatch. The registered sinks live in a composite sink whose set is replaced, never
// changed, when a sink is registered or unregistered: a dispatch running meanwhile on another
// thread keeps the set it started with.
#include "core/trace.h"

#include <atomic>
#include <memory>
#include <set>

#include "core/assert.h"
#include "platform/std_mutex.h"

namespace Common {
namespace {

bool Accepts(const TraceLogic* sink, int32_t level) {
    return sink->IgnoresThreshold() || level >= kTraceThreshold;
}

class CompositeTraceLogic final : public TraceLogic {
public:
    explicit CompositeTraceLogic(std::set<TraceLogic*> sinks) : m_sinks(std::move(sinks)) {}

    const std::set<TraceLogic*>& Sinks() const { return m_sinks; }

    void Trace(const char* channel, int32_t level, uint16_t module, uint16_t code,
               const WChar* text) override {
        for (TraceLogic* sink : m_sinks)
            if (Accepts(sink, level)) sink->Trace(channel, level, module, code, text);
    }
    void TraceWithError(const char* channel, int32_t level, uint16_t module, uint16_t code, const WChar* text,
                        const _log_field* fields, uint32_t fieldCount) override {
        for (TraceLogic* sink : m_sinks)
            if (Accepts(sink, level))
                sink->TraceWithError(channel, level, module, code, text, fields, fieldCount);
    }
    void TraceError(const char* channel, int32_t level, const Error& error) override {
        for (TraceLogic* sink : m_sinks)
            if (Accepts(sink, level)) sink->TraceError(channel, level, error);
    }
    // The entry points always call the forms with a channel.
    void Trace(int32_t, uint16_t, uint16_t, const WChar*) override {}
    void TraceWithError(int32_t, uint16_t, uint16_t, const WChar*, const _log_field*, uint32_t) override {}
    void TraceError(int32_t, const Error&) override {}
    bool IgnoresThreshold() const override { return false; }

private:
    const std::set<TraceLogic*> m_sinks; // ordered by address
};

// Null while no sink is registered.
std::atomic<std::shared_ptr<CompositeTraceLogic>> gComposite;
// Serialises the changes of the sink set (readers take the composite without it).
Platform::StdMutex gRegistrationLock;

std::shared_ptr<CompositeTraceLogic> Current() { return gComposite.load(std::memory_order_acquire); }

// The assertion handler's events, sent as the handler's own trace events.
void SendAssertEvent(const char* text) { Trace(kTraceCritical, 0, kAssertTraceCode, text); }

} // namespace

void RegisterTraceLogic(TraceLogic* sink) {
    if (sink == nullptr) return;
    SetAssertEventSink(&SendAssertEvent);
    Platform::StdMutexLock guard(gRegistrationLock);
    auto current = Current();
    std::set<TraceLogic*> sinks = current ? current->Sinks() : std::set<TraceLogic*>();
    if (!sinks.insert(sink).second) return;
    gComposite.store(std::make_shared<CompositeTraceLogic>(std::move(sinks)), std::memory_order_release);
}

void UnregisterTraceLogic(TraceLogic* sink) {
    Platform::StdMutexLock guard(gRegistrationLock);
    auto current = Current();
    if (!current) return;
    std::set<TraceLogic*> sinks = current->Sinks();
    if (sinks.erase(sink) == 0) return;
    gComposite.store(sinks.empty() ? nullptr : std::make_shared<CompositeTraceLogic>(std::move(sinks)),
                     std::memory_order_release);
}

bool HasTraceLogic() noexcept { return Current() != nullptr; }

void Trace(const char* channel, int32_t level, uint16_t module, uint16_t code, const WChar* text) {
    if (auto composite = Current()) composite->Trace(channel, level, module, code, text);
}

void Trace(int32_t level, uint16_t module, uint16_t code, const WChar* text) {
    Trace(static_cast<const char*>(nullptr), level, module, code, text);
}

void Trace(int32_t level, uint16_t module, uint16_t code, const char* text) {
    auto composite = Current();
    if (!composite) return;
    WString wide;
    if (text != nullptr)
        for (const char* p = text; *p != '\0'; ++p)
            wide.push_back(static_cast<WChar>(static_cast<unsigned char>(*p)));
    composite->Trace(nullptr, level, module, code, wide.c_str());
}

void TraceError(int32_t level, const Error& error) {
    if (auto composite = Current()) composite->TraceError(nullptr, level, error);
}

} // namespace Common
