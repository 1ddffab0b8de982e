// SPDX-License-Identifier: MIT
// The worker threads of a production run and of its check: one pool, and
// one rule for how many workers a run gets by default.
#pragma once

#include <cstddef>
#include <functional>

namespace statichex_tool {

// One worker per core the system reports, and at least one (the count is 0
// where it is unknown).
unsigned default_job_count();

// The workers for `items` items: `requested`, or default_job_count() when
// it is 0, and never more than the items (but at least one).
unsigned job_count(unsigned requested, size_t items);

// The work handed to run_in_workers.
struct WorkerPlan {
    size_t items = 0;                    // each(i) runs once for each i below this
    unsigned workers = 1;                // threads started
    std::function<bool()> stop;          // asked before each item is taken; empty: never
    std::function<void(size_t)> each;    // one item, on a worker's thread
    std::function<void()> worker_ended;  // on each worker's thread as it ends; may be empty
    std::function<void()> meanwhile;     // on the calling thread while they run; may be empty
};

// Starts plan.workers threads that take the items in turn, each item by one
// worker only (which worker does not matter: results go into per-item
// slots), until none is left or stop() holds; runs meanwhile() on the
// calling thread, then waits for every worker.
void run_in_workers(const WorkerPlan& plan);

}  // namespace statichex_tool
