// Change watches over directories and the wait of the threads that watch them (inotify, and
// Platform::Wait; a waiting thread is woken by a PollableEvent of its own). Every function that fails sets
// the thread's last error from errno.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Platform {

// A descriptor that names the directory `path` to a change watch group, which watches it for
// entries (not of its subtree) created, deleted, renamed, written or with their attributes
// changed, and for the directory itself going away. It watches nothing on its own, so watched
// folders cost no watch instance each. -1 on failure.
int OpenDirChangeWatch(const std::string& path) noexcept;

// A descriptor that becomes readable when the process's mount table changes (a mount or an
// unmount). -1 on failure.
int OpenMountChangeWatch() noexcept;

// What a change handle given to a waiting thread is: a directory for a change watch group, the
// mount table (waited for with its priority event, which the wait that reports it takes), or a
// descriptor that stays readable until it is drained (a PollableEvent's, say).
enum class ChangeHandleKind { Directory, MountTable, Readable };
ChangeHandleKind GetChangeHandleKind(int fd) noexcept;

// A change watch group: one watch instance for any number of directories. -1 on failure.
int OpenChangeWatchGroup() noexcept;
// Watches the directory named by `directory` (from OpenDirChangeWatch) in `group`: the watch's
// number, or -1. The same directory twice in one group gives the same number.
int AddDirChangeWatch(int group, int directory) noexcept;
void RemoveDirChangeWatch(int group, int watch) noexcept;
// Reads every change the group holds now and adds the numbers of the watches that saw one to
// `watches` (repeats possible). `overflow` is set when changes were lost (the group's queue was
// full, or memory ran out): any watch may then have seen one.
void ReadChangeWatchGroup(int group, std::vector<int>& watches, bool& overflow) noexcept;

// Reads and drops everything a non-blocking descriptor holds now (nothing for a mount-change
// watch, whose change the wait that reported it took).
void DrainDescriptor(int fd) noexcept;

inline constexpr size_t kMaxWaitDescriptors = 64;

// Waits without time-out until at least one of the descriptors (1 to kMaxWaitDescriptors) is
// readable (or in error) and marks in `ready` every one that is: a mount-change watch reports its
// change to this wait only. Answers how many are ready; -1 when the wait fails.
int WaitReadable(const int* fds, size_t count, bool* ready) noexcept;

// Closes a descriptor; -1 is ignored.
void CloseDescriptor(int fd) noexcept;

} // namespace Platform
