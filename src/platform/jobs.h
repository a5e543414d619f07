// Jobs run side by side on a bounded number of threads: the servers' connection checks, the
// launcher's unpacking. Each job is taken once, in the jobs' order, by whichever of the threads
// is free first; no thread is made per job.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "platform/platform_thread.h"
#include "platform/wait.h"

namespace Platform {

// A job: runs the job of `index` for `context`; it must not throw.
using JobFunction = void (*)(void* context, std::size_t index) noexcept;

// Jobs 0 to count - 1, taken in order by helper threads started at once and by the threads that
// call Help or Finish. A helper that cannot be started leaves its share to the others: the jobs
// are all done however few threads the system gives, at the least by the thread that calls
// Finish. The destructor finishes them too, so no helper outlives the object. Once `stop` is
// signalled no thread starts a job any more: the jobs under way end as they do, the rest never
// start (Help, Finish and the destructor then wait only for those under way).
class JobRunner {
public:
    // Starts at most `helpers` helper threads (fewer when there are fewer jobs).
    JobRunner(std::size_t count, std::size_t helpers, JobFunction job, void* context,
              const PollableEvent& stop = NeverSignalled()) noexcept;
    ~JobRunner();
    JobRunner(const JobRunner&) = delete;
    JobRunner& operator=(const JobRunner&) = delete;

    // How many helper threads were started and not yet joined (none once Finish returned).
    std::size_t Helpers() const noexcept { return m_helpers.size(); }
    // Does the jobs no thread has taken yet on the calling thread, until the stop.
    void Help() noexcept;
    // Helps, then waits until every helper has ended (every job has then ended), and forgets the
    // helpers it joined: a later call (the destructor's) joins none of them again.
    void Finish() noexcept;

private:
    static void HelperMain(void* self) noexcept;

    const std::size_t m_count;
    const JobFunction m_job;
    void* const m_context;
    const PollableEvent& m_stop;
    std::atomic<std::size_t> m_next{0};
    std::vector<ThreadHandle> m_helpers;
};

// Runs job(context, i) for every i below `count` on the calling thread and at most `threads - 1`
// helpers (never more helpers than jobs after the first, which the calling thread takes itself);
// returns when every job has ended.
void RunJobs(std::size_t count, std::size_t threads, JobFunction job, void* context) noexcept;

// The same with a callable that takes the index (and throws nothing).
template <class Job>
void RunJobs(std::size_t count, std::size_t threads, Job& job) noexcept {
    RunJobs(
        count, threads,
        [](void* context, std::size_t index) noexcept { (*static_cast<Job*>(context))(index); },
        const_cast<std::remove_const_t<Job>*>(&job));
}

} // namespace Platform
