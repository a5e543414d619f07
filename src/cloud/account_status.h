// The status pair of an account server reply and the table that turns a failure status into
// the client's error.
#pragma once

#include <string>

#include "core/error.h"
#include "core/trace_location.h"

namespace Backup::Online {

class ResponseStatus {
public:
    ResponseStatus() = default;
    // The pair made from the reply's two element values: a "BadCredentials" status gets the
    // catalogue's own description in place of the server's.
    ResponseStatus(std::string status, std::string description);

    // "OK" in any letter case.
    bool IsOk() const;
    bool IsBadCredentials() const;
    bool IsBadRequest() const;

    // The reason error that names the status (0x1270003/4/5, else 0x12700BD).
    Common::Error MakeStatusError(const Common::TraceLocation& location) const;
    // Empty for success, else the table's error with MakeStatusError as its reason.
    Common::Error MakeErrorForStatus(const Common::TraceLocation& location) const;

    std::string Status;
    std::string Description;
};

} // namespace Backup::Online
