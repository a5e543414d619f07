/*
 * Forwards the start and success of storage operations, and a JSON system description, to the
 * storage client library. Init has to supply both handles first, and each library call runs
 * through CallInQeltContext on that process. DoBegin and DoSucceeded share m_begun, so a success
 * is passed on only after a begin; DoSysInfo ignores that flag and is the one call whose result is
 * checked.
 */
#include "storage/op_listener.h"

#include <cstdio>
#include <json/writer.h>

#include "core/error_codes.h"
#include "core/trace.h"
#include "messages/message_keys.h"
#include "storage/environment.h"
#include "storage/errors.h"

namespace Vaultix {

namespace {

void TraceLine(const char* text) {
    Common::Trace(2, static_cast<uint16_t>(Common::ErrorModule::kStorageClient), 0, text);
}

} // namespace

void VaultixOpListener::Init(qelt_process* process, vaultix_client* client) {
    m_process = process;
    m_client = client;
    m_begun = false;
}

// `line` is the number reported for a missing process and `line + 1` for a missing client:
// DoBegin's 40 gives 40 or 41. The result repeats both checks, so callers stop even if the report
// returns.
bool VaultixOpListener::Ready(int32_t line) {
    if (m_process == nullptr) STORAGE_BUG_AT("Vaultix::VaultixOpListener", line);
    if (m_client == nullptr) STORAGE_BUG_AT("Vaultix::VaultixOpListener", line + 1);
    return m_process != nullptr && m_client != nullptr;
}

void VaultixOpListener::DoBegin(int32_t operation) {
    if (!Ready(40)) return;
    char text[160];
    std::snprintf(text, sizeof text, "vaultix_client_operation_begin op: %d vaultix_client: %p", operation,
                  static_cast<void*>(m_client));
    TraceLine(text);
    Vessa3::CallInQeltContext(m_process,
                              [&] { Storage::Libs().vaultix_client_operation_begin(m_client, operation); });
    // Set only after the call came back: if it throws, no success is reported for this operation.
    m_begun = true;
}

void VaultixOpListener::DoSucceeded() {
    // Tested before Ready, so a success without a begin is ignored silently, even when Init has
    // not run.
    if (!m_begun) return;
    if (!Ready(60)) return;
    char text[160];
    std::snprintf(text, sizeof text, "vaultix_client_operation_succeeded vaultix_client: %p",
                  static_cast<void*>(m_client));
    TraceLine(text);
    Vessa3::CallInQeltContext(m_process,
                              [&] { Storage::Libs().vaultix_client_operation_succeeded(m_client); });
    // Cleared so that a second success without a new begin sends nothing.
    m_begun = false;
}

void VaultixOpListener::DoSysInfo(const Json::Value& value) {
    if (!Ready(80)) return;
    char text[160];
    std::snprintf(text, sizeof text, "vaultix_sysinfo vaultix_client: %p", static_cast<void*>(m_client));
    TraceLine(text);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::FastWriter writer;
    const std::string json = writer.write(value);
#pragma GCC diagnostic pop
    const int32_t rc = Vessa3::CallInQeltContext(
        m_process, [&] { return Storage::Libs().vaultix_sysinfo(m_client, json.c_str()); });
    if (rc != 0) {
        const Common::TraceLocation location = TRACE_LOCATION;
        Common::Error error(location, kErrorSysInfo, Msg::StorageSysInfoFailed);
        const Common::Error detail = Vessa3::ToCommonError(location, "vaultix_sysinfo", rc, nullptr, nullptr);
        // The reason is attached only when the result code translated into an actual error; the
        // outer error is thrown either way.
        if (detail.GetCode() != 0) error.AddReason(detail);
        throw error;
    }
}

} // namespace Vaultix
