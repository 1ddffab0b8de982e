// SPDX-License-Identifier: MIT
// Setup codes drawn for a production run: uniform over the codes that are
// not trivially guessable (is_trivial_setup_code), and unique within the run.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "statichex/common/random_bytes.h"

namespace statichex_tool {

// A source of uniformly random 32-bit values; false when it fails.
using RandomU32 = std::function<bool(uint32_t*)>;

// Draws a code from 0 to 99,999,999 with rejection sampling: 32-bit values
// at or above the largest multiple of 10^8 are drawn again, so every code
// is equally likely; trivial codes are drawn again too. False only when
// random fails.
[[nodiscard]] bool draw_setup_code(const RandomU32& random, uint32_t* code);

// The codes of one run, shared by its workers. Claims are exclusive: a code
// claimed once is refused to every later claim and never drawn.
class SetupCodeRegistry {
   public:
    explicit SetupCodeRegistry(RandomU32 random = secure_random_u32) : random_(std::move(random)) {}
    SetupCodeRegistry(const SetupCodeRegistry&) = delete;
    SetupCodeRegistry& operator=(const SetupCodeRegistry&) = delete;
    ~SetupCodeRegistry();  // wipes the codes

    // Records code as used; false if it already was.
    bool claim(uint32_t code);

    // Draws and claims a fresh code; false when the random source fails.
    [[nodiscard]] bool draw(uint32_t* code);

   private:
    bool claim_locked(uint32_t code);
    void grow_locked();

    RandomU32 random_;
    std::mutex mutex_;
    // Open addressing, EMPTY marking free slots: a flat table that can be
    // wiped, unlike the nodes of a standard set.
    static constexpr uint32_t EMPTY = 0xFFFFFFFF;
    std::vector<uint32_t> slots_;
    size_t used_ = 0;
};

}  // namespace statichex_tool
