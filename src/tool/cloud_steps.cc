#include "tool/cloud_steps.h"

#include "core/catalogue.h"
#include "core/strings.h"
#include "logging/logging.h"
#include "messages/message_keys.h"
#include "tool/outcome.h"
#include "tool/tool_errors.h"
#include "tool/troubleshoot.h"

namespace Tool {

namespace {

// A step whose layer this build does not have yet fails as an internal error naming it.
[[noreturn]] void MissingLayer(const Common::TraceLocation& location, const char* layer) {
    const Common::WString text = Common::FormatString(
        Common::WString(Common::GetMessageText(Msg::ToolLayerMissing)), {Common::Utf8ToUnicode(layer)});
    throw Common::Error(location, kInternalError, text);
}

} // namespace

StorageRuntimeScope::StorageRuntimeScope() = default;
StorageRuntimeScope::~StorageRuntimeScope() = default;

int RunCloudChecks(RunState& state) {
    (void)state;
    MissingLayer(TRACE_LOCATION, "REST client");
}

} // namespace Tool
