// The process-wide change notifier behind the local directories' EnableNotification and
// RearmNotification.
//
// A directory registers a change handle (a descriptor that becomes readable on a change) with
// itself and a sink, and keeps the cookie it gets back. Worker threads, one per bucket of 63
// registrations, wait on the armed handles; when one fires, its registration goes quiet and the
// sink is called on the worker with a new directory object for the same directory, which carries
// the cookie for the duration of the call (so RearmNotification on it arms the registration
// again, and EnableNotification(null) on it drops it). A change made while a registration is
// quiet is kept by its handle and fires as soon as it is re-armed.
//
// Cookie = 1 + 63 * (the bucket's place in the list) + (the item's index in the bucket); 0 means
// no registration. When the last registration of the process goes, every bucket and worker goes
// with it, and cookies start at 1 again.
//
// The notifier never touches a registering directory object after the call that registered it:
// it keeps an object of its own for the directory (made by OpenForNotification on the
// registering thread) and opens the callback's objects from that one.
#pragma once

#include <cstdint>

#include "file/dir.h"

// A directory that can register for change notification.
class notification_registrant {
public:
    virtual ~notification_registrant() = default;
    virtual uint32_t GetNotificationCookie() const = 0;
    virtual void SetNotificationCookie(uint32_t cookie) = 0;
    // A new object for the same directory, owned by the caller, or null. Leaves this object (and
    // its last error) unchanged, so that another thread may call it on an object of its own.
    virtual notification_registrant* OpenForNotification() = 0;
    // This object as a directory.
    virtual i_dir* AsDir() = 0;
};

inline constexpr uint32_t kNotificationItemsPerBucket = 63;

// The one entry for registering, replacing and dropping:
// - cookie 0 with a handle, a directory and a sink registers them (the registration is armed)
//   and answers the new cookie;
// - a cookie without a handle, with a directory and a sink replaces the sink (and the
//   directory) and answers the same cookie, 0 when the cookie is unknown;
// - a cookie otherwise drops the registration and answers 0.
// Every handle given is the notifier's from then on: it is closed when the registration goes, or
// at once when the call registers nothing.
uint32_t RegisterDirNotification(uint32_t cookie, int handle, notification_registrant* dir,
                                 notification_sink* sink);

// Arms a quiet registration again; 0 and unknown cookies do nothing.
void RearmDirNotification(uint32_t cookie);

// What the notifier holds now (for diagnostics): buckets in the list, registrations in use (a
// dropped registration stays in use while a callback's directory still carries its cookie), and
// worker threads not yet ended (a stopped worker closes its descriptors and then ends).
struct DirNotificationCounts {
    uint32_t Buckets = 0;
    uint32_t Items = 0;
    uint32_t Workers = 0;
};
DirNotificationCounts GetDirNotificationCounts();
