// SPDX-License-Identifier: MIT
// The CPU slots that bound how many images a batch run computes at once.
#pragma once

#include <condition_variable>
#include <mutex>

namespace statichex_tool {

// A counting semaphore from a mutex and a condition variable rather than
// std::counting_semaphore: libstdc++ 12 builds the semaphore on a spinning
// proxy wait where the target has no futex (MinGW), and there a release
// could miss a sleeping acquirer, which then slept for ever (the x86
// Windows build hung after a failed image).
class CpuSlots {
   public:
    explicit CpuSlots(unsigned count) : free_(count) {}
    CpuSlots(const CpuSlots&) = delete;
    CpuSlots& operator=(const CpuSlots&) = delete;

    void acquire() {
        std::unique_lock lock(mutex_);
        available_.wait(lock, [this] { return free_ > 0; });
        --free_;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            ++free_;
        }
        available_.notify_one();
    }

   private:
    std::mutex mutex_;
    std::condition_variable available_;
    unsigned free_;
};

// Holds one slot for the life of a scope.
class CpuSlot {
   public:
    explicit CpuSlot(CpuSlots& slots) : slots_(slots) { slots_.acquire(); }
    ~CpuSlot() { slots_.release(); }
    CpuSlot(const CpuSlot&) = delete;
    CpuSlot& operator=(const CpuSlot&) = delete;

   private:
    CpuSlots& slots_;
};

}  // namespace statichex_tool
