#include "core/error_checks.h"

#include "messages/message_keys.h"

namespace FileUtils {

Common::Error MakeInvalidObjectError(const Common::TraceLocation& location, const Common::Error& reason) {
    Common::Error error(location, kInvalidFileObject, Msg::InvalidFileObject);
    error.AddReason(reason);
    return error;
}

} // namespace FileUtils
