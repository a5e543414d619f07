/*
 * Turns numeric result codes of the storage libraries into fixed English texts, with one switch
 * for runtime codes and another for directory library codes. Both answer string literals, so the
 * result is never null and the caller must not free it. The sign decides how a failure is looked
 * up: a runtime failure is negated first, a directory library code is passed as it is.
 */
#include "common/codes.h"

namespace storage_libs {

// A call that failed with -11 is looked up as 11, "Operation timed out"; -11 itself would fall to
// the default.
const char* RuntimeCodeText(int32_t code) {
    switch (code) {
    case 1: return "Out of memory";
    case 2: return "No such process";
    case 3: return "Wrong password";
    case 4: return "Connection lost while sending or receiving";
    case 5: return "No space left";
    case 6: return "Input/output error";
    case 7: return "Argument list too long";
    case 8: return "No such file or directory";
    case 9: return "Device or resource busy";
    // One code stands for three causes, so the text names them all.
    case 10: return "Connection refused, host unreachable or name not resolved";
    case 11: return "Operation timed out";
    case 12: return "Connection timed out";
    case 13: return "Read timed out";
    case 14: return "Write timed out";
    case 18: return "Operation canceled";
    case 19: return "Interrupted";
    case 20: return "Locked by another handle";
    case 21: return "Lock not held";
    case 22: return "Lock conflict";
    case 23: return "Bad handle";
    case 24: return "Too many open handles";
    case 25: return "Bad state";
    case 29: return "Registration refused";
    case 30: return "Invalid request";
    case 34: return "Server not ready";
    case 36: return "Opened for reading only";
    case 37: return "Access denied";
    case 38: return "Operation not supported";
    case 39: return "Directory not empty";
    case 40: return "Service not ready";
    case 51: return "Permission denied";
    case 70: return "The entry exists";
    case 75: return "No such entry";
    case 77: return "Unknown, closed or expired file handle";
    case 81: return "File locked";
    case 82: return "Lock lost";
    case 83: return "Lock not granted";
    case 300: return "Quota exceeded";
    case 301: return "Account quota exceeded";
    case 400: return "Certificate request refused";
    case 401: return "No client certificate";
    case 402: return "Certificate revoked";
    case 403: return "The certificate names no account of this storage";
    case 404: return "Account not found";
    // The upper bound equals QELT_MAX_CODE: 500 gives "Runtime error", while 0, negatives and 4096
    // give "Unknown runtime code".
    default: return code > 0 && code <= 0xFFF ? "Runtime error" : "Unknown runtime code";
    }
}

const char* Vessa3CodeText(int32_t code) {
    switch (code) {
    case -5001: return "File not found";
    case -5002: return "Access denied";
    case -5003: return "Corrupted data";
    case -5004: return "Not supported";
    case -5006: return "Disk full";
    case -5007: return "Read-only";
    case -5009: return "Out of memory";
    case -5012: return "Canceled";
    case -5014: return "Wrong password";
    case -5016: return "Network time-out";
    case -5017: return "Network disconnected";
    case -5020: return "Created by a newer version";
    case -5022: return "Path not found";
    case -5099: return "Invalid usage";
    // Gaps such as -5005, positive values and negated runtime codes such as -11 all end here.
    default: return "Unknown storage error";
    }
}

} // namespace storage_libs
