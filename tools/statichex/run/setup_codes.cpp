// SPDX-License-Identifier: MIT
#include "statichex/run/setup_codes.h"

#include "platform/platform.h"
#include "statichex/image/request_values.h"

namespace statichex_tool {

bool draw_setup_code(const RandomU32& random, uint32_t* code) {
    constexpr uint64_t codes = uint64_t{SETUP_CODE_MAX} + 1;
    // 42 whole ranges of codes fit in 32 bits, so limit is 4,200,000,000. Without it the
    // remainders 0 to 94,967,295 would come up 43 times and the others 42.
    constexpr uint64_t limit = (uint64_t{1} << 32) / codes * codes;
    for (;;) {
        uint32_t value = 0;
        if (!random(&value)) return false;
        if (value >= limit) continue;
        const uint32_t candidate = static_cast<uint32_t>(value % codes);
        secure_wipe(&value, sizeof value);
        if (is_trivial_setup_code(candidate)) continue;
        *code = candidate;
        return true;
    }
}

SetupCodeRegistry::~SetupCodeRegistry() {
    if (!slots_.empty()) secure_wipe(slots_.data(), slots_.size() * sizeof slots_[0]);
}

void SetupCodeRegistry::grow_locked() {
    std::vector<uint32_t> old;
    old.swap(slots_);
    // Doubling from 64 keeps the size a power of two, which the mask in claim_locked needs.
    slots_.assign(old.empty() ? 64 : old.size() * 2, EMPTY);
    used_ = 0;
    for (uint32_t code : old) {
        // This cannot grow again: the old codes filled at most half of the old table, so a quarter
        // of this one.
        if (code != EMPTY) claim_locked(code);
    }
    if (!old.empty()) secure_wipe(old.data(), old.size() * sizeof old[0]);
}

bool SetupCodeRegistry::claim_locked(uint32_t code) {
    // Half of the slots stay empty, so the probe below ends: the 33rd code turns 64 slots into
    // 128.
    if ((used_ + 1) * 2 > slots_.size()) grow_locked();
    const size_t mask = slots_.size() - 1;
    // Fibonacci hashing spreads consecutive codes over the table.
    size_t i = static_cast<size_t>((uint64_t{code} * 0x9E3779B97F4A7C15u) >> 32) & mask;
    while (slots_[i] != EMPTY) {
        if (slots_[i] == code) return false;
        i = (i + 1) & mask;
    }
    slots_[i] = code;
    ++used_;
    return true;
}

bool SetupCodeRegistry::claim(uint32_t code) {
    std::lock_guard lock(mutex_);
    return claim_locked(code);
}

bool SetupCodeRegistry::draw(uint32_t* code) {
    for (;;) {
        uint32_t candidate = 0;
        // random_ runs outside the mutex, so workers may call it at once; claim settles two equal
        // draws.
        if (!draw_setup_code(random_, &candidate)) return false;
        if (claim(candidate)) {
            *code = candidate;
            return true;
        }
    }
}

}  // namespace statichex_tool
