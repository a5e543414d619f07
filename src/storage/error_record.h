// A vs_error record prepared with vs_error_init and released with vs_error_fini on every way out.
#pragma once

#include "storage/libraries.h"

namespace Vaultix::Detail {

class ErrorRecord {
public:
    ErrorRecord() { Storage::Libs().vs_error_init(&record); }
    ~ErrorRecord() {
        try {
            Storage::Libs().vs_error_fini(&record);
        } catch (...) {
        }
    }
    ErrorRecord(const ErrorRecord&) = delete;
    ErrorRecord& operator=(const ErrorRecord&) = delete;

    // Released and prepared again, empty.
    void Reset() {
        Storage::Libs().vs_error_fini(&record);
        Storage::Libs().vs_error_init(&record);
    }

    vs_error record{};
};

} // namespace Vaultix::Detail
