// Change watches over directories and the descriptors that wake the threads waiting on them
// (inotify, eventfd and poll). Every function that fails sets the thread's last error from errno.
#pragma once

#include <cstddef>
#include <string>

namespace Platform {

// A non-blocking descriptor that becomes readable when an entry of the directory `path` (not of
// its subtree) is created, deleted, renamed, written or has its attributes changed, or when the
// directory itself goes away. -1 on failure.
int OpenDirChangeWatch(const std::string& path) noexcept;

// A descriptor that becomes readable when the process's mount table changes (a mount or an
// unmount). -1 on failure.
int OpenMountChangeWatch() noexcept;

// A manual-reset event as a descriptor: readable while set. -1 on failure.
int CreateControlEvent() noexcept;
void SetControlEvent(int fd) noexcept;
void ResetControlEvent(int fd) noexcept;

// Reads and drops everything a non-blocking descriptor holds now (for a mount-change watch: the
// changes reported so far).
void DrainDescriptor(int fd) noexcept;

inline constexpr size_t kMaxWaitDescriptors = 64;

// Waits without time-out until one of the descriptors (1 to kMaxWaitDescriptors) is readable (or in error)
// and answers the lowest such index; -1 when the wait fails.
int WaitAnyReadable(const int* fds, size_t count) noexcept;

// Closes a descriptor; -1 is ignored.
void CloseDescriptor(int fd) noexcept;

} // namespace Platform
