// Check functions that turn a failed file or directory object into a thrown Common::Error
// (module 0x25E, file utilities). They work on any object with the last-error operations of the
// file-object interfaces (HasError, TakeError, LastError), so the core does not depend on them.
#pragma once

#include "core/error.h"

namespace FileUtils {

inline constexpr uint32_t kInvalidFileObject = 0x25E0019; // "Invalid file object."
inline constexpr uint32_t kEndOfListing = 0x40002;        // an iterator past its last entry

// Error 0x25E0019 "Invalid file object." with `reason` attached.
Common::Error MakeInvalidObjectError(const Common::TraceLocation& location, const Common::Error& reason);

// Throws 0x25E0019 with the object's error as its reason when the object holds one.
template <class Object>
void ThrowIfFailed(const Common::TraceLocation& location, Object* object) {
    if (object != nullptr && object->HasError()) throw MakeInvalidObjectError(location, object->TakeError());
}

// A non-null object without error is answered. A failed object: 0x25E0019 with its error as
// reason is thrown. A null object: `fallback` is thrown when it holds an error, else 0x25E0019
// without reason.
template <class Object>
Object* CheckObject(const Common::TraceLocation& location, Object* object, const Common::Error& fallback) {
    if (object == nullptr) {
        if (fallback.GetCode() != 0) throw fallback;
        throw MakeInvalidObjectError(location, Common::Error());
    }
    ThrowIfFailed(location, object);
    return object;
}

// As CheckObject, with the parent's last error (taken from it) as the fallback.
template <class Object, class Parent>
Object* CheckObject(const Common::TraceLocation& location, Object* object, Parent* parent) {
    if (object != nullptr) return CheckObject(location, object, Common::Error());
    return CheckObject(location, object, parent != nullptr ? parent->TakeError() : Common::Error());
}

// As CheckObject for a directory iterator, except that the normal end of a listing passes.
template <class Iterator>
void CheckIterator(const Common::TraceLocation& location, Iterator* iterator, const Common::Error& fallback) {
    if (iterator != nullptr && iterator->LastError().GetCode() == kEndOfListing) return;
    CheckObject(location, iterator, fallback);
}

template <class Iterator, class Parent>
void CheckIterator(const Common::TraceLocation& location, Iterator* iterator, Parent* parent) {
    if (iterator != nullptr) return CheckIterator(location, iterator, Common::Error());
    CheckObject(location, iterator, parent != nullptr ? parent->TakeError() : Common::Error());
}

} // namespace FileUtils
