#pragma once

#include "Progress.h"

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace vorlane {

// What one job printed, and whether it succeeded.
struct JobReport {
    std::string out;
    std::string err;
    bool ok = false;
};

// Runs `run(job, earlierSucceeded, report)` for every job 0 .. groupOf.size() - 1. The jobs of one
// group (groupOf[job]) run one after another in their order, each told whether one before it in
// the group succeeded; groups run side by side on up to `threads` threads. The reports are
// printed on `out` and `err` in the order of the jobs, each as soon as it and all before it are
// done, so the output is the same whatever the threads; the progress line is redrawn between.
// Returns whether every job succeeded.
bool RunJobs(const std::vector<std::size_t>& groupOf, std::size_t threads,
             const std::function<void(std::size_t, bool, JobReport&)>& run, std::ostream& out,
             std::ostream& err, ProgressLine& progress);

// What made writing the reports to `out` fail during the latest RunJobs (an errno value), or 0:
// the stream is flushed before anything goes to `err`, which is tied to it, so that the reason
// isn't lost.
int ReportWriteError();

// The processors this process may run on, at least 1.
std::size_t UsableProcessors();

} // namespace vorlane
