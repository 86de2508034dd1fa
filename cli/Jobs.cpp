#include "Jobs.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include <sched.h>

namespace vorlane {

namespace {

// How often the progress line is redrawn while the next report is awaited.
constexpr auto kRedraw = std::chrono::milliseconds(200);

int reportWriteError = 0;

// Writes `text` to the report stream, and flushes it if asked; the first failure's reason is
// kept (a stream that writes through at once fails on the write itself).
void WriteReport(std::ostream& out, const std::string& text, bool flush)
{
    if (!out) return;
    errno = 0;
    out << text;
    if (flush && out) out.flush();
    if (!out && reportWriteError == 0) reportWriteError = errno;
}

} // namespace

std::size_t UsableProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

bool RunJobs(const std::vector<std::size_t>& groupOf, std::size_t threads,
             const std::function<void(std::size_t, bool, JobReport&)>& run, std::ostream& out,
             std::ostream& err, ProgressLine& progress)
{
    reportWriteError = 0;
    const std::size_t count = groupOf.size();
    std::vector<std::vector<std::size_t>> groups;
    {
        std::vector<std::size_t> groupIndex; // group id -> place in `groups`
        for (std::size_t job = 0; job < count; ++job) {
            const std::size_t id = groupOf[job];
            if (id >= groupIndex.size()) groupIndex.resize(id + 1, count);
            if (groupIndex[id] == count) {
                groupIndex[id] = groups.size();
                groups.emplace_back();
            }
            groups[groupIndex[id]].push_back(job);
        }
    }

    std::vector<JobReport> reports(count);
    std::vector<char> done(count, 0);
    std::mutex mutex;
    std::condition_variable finished;
    std::atomic<std::size_t> nextGroup{0};
    const auto work = [&] {
        for (std::size_t g = nextGroup++; g < groups.size(); g = nextGroup++) {
            bool succeeded = false;
            for (const std::size_t job : groups[g]) {
                JobReport report;
                try {
                    run(job, succeeded, report);
                } catch (const std::exception& error) {
                    report.err += std::string("vorlane-cli: ") + error.what() + '\n';
                    report.ok = false;
                }
                succeeded = succeeded || report.ok;
                {
                    const std::lock_guard<std::mutex> lock(mutex);
                    reports[job] = std::move(report);
                    done[job] = 1;
                }
                finished.notify_one();
            }
        }
    };

    std::vector<std::thread> workers;
    const std::size_t wanted = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(groups.size(), 1));
    try {
        for (std::size_t i = 0; i < wanted; ++i) workers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads than asked for: those started share the work; none at all, this one does it.
        if (workers.empty()) work();
    }

    bool allOk = true;
    progress.Draw();
    for (std::size_t job = 0; job < count; ++job) {
        JobReport report;
        {
            std::unique_lock<std::mutex> lock(mutex);
            while (!done[job]) {
                if (!finished.wait_for(lock, kRedraw, [&] { return done[job] != 0; })) {
                    lock.unlock();
                    progress.Draw();
                    lock.lock();
                }
            }
            report = std::move(reports[job]);
        }
        progress.Clear();
        // Flushed before anything goes to stderr (which flushes stdout, to which it is tied) and
        // before the progress line is drawn again, so that the order holds and a failure keeps
        // its reason.
        WriteReport(out, report.out, progress.enabled() || !report.err.empty());
        // Even an empty write to stderr would flush stdout first.
        if (!report.err.empty()) err << report.err << std::flush;
        allOk = allOk && report.ok;
        progress.FileDone();
        if (job + 1 < count) progress.Draw();
    }
    for (std::thread& worker : workers) worker.join();
    progress.Clear();
    WriteReport(out, {}, true);
    return allOk;
}

int ReportWriteError()
{
    return reportWriteError;
}

} // namespace vorlane
