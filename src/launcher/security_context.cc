#include "launcher/security_context.h"

#include "core/error.h"
#include "core/trace.h"
#include "core/trace_location.h"
#include "file/file_errors.h"

namespace Windows {

SecurityContext::SecurityContext(TokenHandle token, uint32_t /*access*/) {
    // No thread token to read and no impersonation to remove: the scope already runs as the
    // process. Running it under another token is not possible here.
    if (token != nullptr) {
        Common::Error error(TRACE_LOCATION_NAMED("Windows::SecurityContext::SecurityContext"),
                            kSecurityContextImpersonateFailed);
        error.AddReason(MakeFileError(TRACE_LOCATION_NAMED("Windows::SecurityContext::SecurityContext"),
                                      FileError::NotSupported));
        Common::TraceError(1, error);
        throw error;
    }
}

SecurityContext::~SecurityContext() {
    // Nothing was changed, so nothing is restored.
    (void)m_saved;
}

} // namespace Windows
