#include "platform/jobs.h"

#include <algorithm>
#include <new>

namespace Platform {

JobRunner::JobRunner(std::size_t count, std::size_t helpers, JobFunction job, void* context,
                     const PollableEvent& stop) noexcept
    : m_count(count), m_job(job), m_context(context), m_stop(stop) {
    const std::size_t wanted = std::min(helpers, count);
    try {
        m_helpers.reserve(wanted);
    } catch (const std::bad_alloc&) {
        return; // no room to keep a helper: the calling thread does the jobs
    }
    for (std::size_t i = 0; i < wanted; ++i) {
        ThreadHandle handle = 0;
        if (StartJoinableThread(&JobRunner::HelperMain, this, handle) != 0) break; // fewer hands
        m_helpers.push_back(handle);
    }
}

JobRunner::~JobRunner() { Finish(); }

void JobRunner::HelperMain(void* self) noexcept { static_cast<JobRunner*>(self)->Help(); }

void JobRunner::Help() noexcept {
    while (!m_stop.IsSignalled()) {
        const std::size_t at = m_next++;
        if (at >= m_count) return;
        m_job(m_context, at);
    }
}

void JobRunner::Finish() noexcept {
    Help();
    for (const ThreadHandle handle : m_helpers) JoinThread(handle);
    m_helpers.clear();
}

void RunJobs(std::size_t count, std::size_t threads, JobFunction job, void* context) noexcept {
    if (count == 0) return;
    // The calling thread takes the first job before any helper can, so it always does a share and
    // no helper is started for a job it would only race the caller for.
    struct Rest {
        JobFunction Job;
        void* Context;
    } rest{job, context};
    JobRunner runner(
        count - 1, threads > 0 ? threads - 1 : 0,
        [](void* self, std::size_t index) noexcept {
            const Rest& r = *static_cast<const Rest*>(self);
            r.Job(r.Context, index + 1);
        },
        &rest);
    job(context, 0);
    runner.Finish();
}

} // namespace Platform
