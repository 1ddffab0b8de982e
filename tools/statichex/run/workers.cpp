// SPDX-License-Identifier: MIT
#include "statichex/run/workers.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace statichex_tool {

unsigned default_job_count() { return std::max(1u, std::thread::hardware_concurrency()); }

unsigned job_count(unsigned requested, size_t items) {
    const unsigned jobs = requested != 0 ? requested : default_job_count();
    // With 8 requested and 3 items this gives 3; with no items it gives 1.
    return std::min<unsigned>(jobs, static_cast<unsigned>(std::max<size_t>(1, items)));
}

void run_in_workers(const WorkerPlan& plan) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    workers.reserve(plan.workers);
    for (unsigned j = 0; j < plan.workers; ++j) {
        workers.emplace_back([&plan, &next] {
            for (;;) {
                if (plan.stop && plan.stop()) break;
                // fetch_add gives each index to one worker. stop() is asked before this, so an
                // index once taken is run.
                const size_t i = next.fetch_add(1);
                if (i >= plan.items) break;
                plan.each(i);
            }
            if (plan.worker_ended) plan.worker_ended();
        });
    }
    if (plan.meanwhile) plan.meanwhile();
    // The threads use plan and next by reference, so they must end before this returns.
    for (std::thread& w : workers) w.join();
}

}  // namespace statichex_tool
