// SPDX-License-Identifier: MIT
#include "statichex/os/os_common.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "statichex/os/os.h"

namespace statichex_tool {

namespace {

// The writes' gate, held shared by each write in flight. The default rule
// first sets `stopping`, so that no new write begins, then takes the gate
// exclusively, which waits until every write in flight has renamed its file
// (complete) or removed it.
std::shared_mutex writes_in_flight;
std::atomic<bool> stopping{false};
std::atomic<bool> interrupts_taken{false};
std::atomic<bool> interrupted{false};
std::atomic<unsigned> temporary_counter{0};

// A write that meets an interrupt under the default rule waits here for the
// process's exit instead of reporting a failure, so that no caller goes on
// to finish (and exit with another status) in the meantime.
[[noreturn]] void park_until_exit() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

namespace os_common {

WriteInFlight::WriteInFlight() {
    if (stopping.load() && !interrupts_taken.load()) park_until_exit();
    writes_in_flight.lock_shared();
    if (stopping.load() && !interrupts_taken.load()) {
        writes_in_flight.unlock_shared();
        park_until_exit();
    }
}

WriteInFlight::~WriteInFlight() { writes_in_flight.unlock_shared(); }

InterruptAction interrupt_arrived() {
    interrupted.store(true);
    if (interrupts_taken.load()) return InterruptAction::carry_on;
    stopping.store(true);
    writes_in_flight.lock();  // held until the process ends
    return InterruptAction::exit_now;
}

bool caller_takes_interrupts() { return interrupts_taken.load(); }

std::string temporary_name(unsigned long process_id) {
    return std::string(TEMPORARY_PREFIX) + std::to_string(process_id) + "-" +
           std::to_string(temporary_counter.fetch_add(1));
}

bool is_bare_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

void grow_wiping(std::string* buffer, size_t used, size_t capacity) {
    std::string bigger(capacity, '\0');
    std::memcpy(bigger.data(), buffer->data(), used);
    secure_wipe(buffer->data(), buffer->size());
    buffer->swap(bigger);
}

void wipe_clear(std::string* out) {
    if (!out->empty()) secure_wipe(out->data(), out->size());
    out->clear();
}

std::string size_limit_text(size_t max_size) {
    return max_size % (1u << 20) == 0 ? std::to_string(max_size >> 20) + " MiB"
                                      : std::to_string(max_size) + " bytes";
}

}  // namespace os_common

std::string os_fault_text(const std::string& reason) {
    return reason.starts_with("is ") ? reason.substr(3) : reason;
}

void os_take_interrupts() { interrupts_taken.store(true); }

bool os_interrupted() { return interrupted.load(); }

void os_set_interrupted(bool value) { interrupted.store(value); }

// One buffer is a producer of a single piece.
bool os_write_from_room_at(const OsRunDirectory& dir, const std::string& room,
                           const std::string& name, std::span<const char> data,
                           std::string* error) {
    bool given = false;
    return os_write_from_room_at(
        dir, room, name,
        [&]() {
            if (given) return std::span<const char>();
            given = true;
            return data;
        },
        error);
}

// Through os_list and os_remove_at, so that both platforms reach the
// directory's entries as every other run file is reached.
int os_remove_stale_temporaries(const OsRunDirectory& dir) {
    std::vector<std::string> names;
    std::string error;
    if (!os_list(dir, &names, &error)) return 0;
    int removed = 0;
    for (const std::string& name : names) {
        if (name.rfind(TEMPORARY_PREFIX, 0) == 0 && os_remove_at(dir, name)) ++removed;
    }
    return removed;
}

}  // namespace statichex_tool
