// SPDX-License-Identifier: MIT
// What the two implementations of os.h share: the interrupt rule, growing a
// buffer without leaving a copy behind, temporary names and bare names
// (and, in os_common.cpp, the os.h calls made only of other os.h calls).
// Private to os/.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

namespace statichex_tool::os_common {

// Each atomic write holds a WriteInFlight from creating its temporary to
// renaming or removing it. Under the default interrupt rule a write that
// begins after an interrupt never returns (the process exits with 130 once
// the writes in flight are done); after os_take_interrupts() writes always
// proceed.
class WriteInFlight {
   public:
    WriteInFlight();
    ~WriteInFlight();
    WriteInFlight(const WriteInFlight&) = delete;
    WriteInFlight& operator=(const WriteInFlight&) = delete;
};

// What the platform's receiver of an interrupt does next.
enum class InterruptAction {
    carry_on,  // the caller takes interrupts: the flag is raised, nothing else
    exit_now,  // default rule: every write in flight is done and no new one
               // can start; the receiver exits with 130 at once
};

// Raises the interrupt flag and applies the rule. With exit_now the writes'
// gate stays closed until the process ends.
InterruptAction interrupt_arrived();

// Whether the caller has taken interrupts (os_take_interrupts).
bool caller_takes_interrupts();

// A name for a new temporary of this process: TEMPORARY_PREFIX, the process
// id and a counter, so that a clash means a leftover of an earlier process
// with the same id (the caller tries the next name).
std::string temporary_name(unsigned long process_id);

// Whether name is one component: not empty, no '/' or '\\', not "." or
// "..", no NUL.
bool is_bare_name(const std::string& name);

// Moves the first `used` bytes of *buffer into a buffer of `capacity` bytes
// and wipes the old one, so that growing leaves no copy of the content in
// released memory.
void grow_wiping(std::string* buffer, size_t used, size_t capacity);

// A size limit in a message: in MiB where it is a whole number of them, so
// that a count of 8 digits never reads as a setup code to the messages'
// filter.
std::string size_limit_text(size_t max_size);

// Wipes and empties *out.
void wipe_clear(std::string* out);

// Reads a file or a stream to its end into *out (wiped and emptied first):
// where its size is known (size_hint), one buffer of that size and a byte
// more, so that the end is seen without a second allocation; a file that
// grows meanwhile, or a stream, grows the buffer by wiping copies. Never
// more than max_size + 1 bytes are held. read_some(to, want, error) reads
// at most `want` bytes into `to`: their count, 0 at the end, or a negative
// count with *error set. On failure *out is wiped and empty; a source
// larger than max_size fails with "SHOWN: larger than LIMIT".
template <typename ReadSome>
bool read_growing(const std::string& shown, size_t max_size, std::optional<size_t> size_hint,
                  std::string* out, std::string* error, ReadSome&& read_some) {
    wipe_clear(out);
    if (size_hint && *size_hint > max_size) {
        *error = shown + ": larger than " + size_limit_text(max_size);
        return false;
    }
    size_t capacity = (size_hint ? *size_hint : std::min<size_t>(max_size, 65535)) + 1;
    out->assign(capacity, '\0');
    size_t used = 0;
    for (;;) {
        if (used == capacity) {
            if (capacity > max_size) {
                *error = shown + ": larger than " + size_limit_text(max_size);
                wipe_clear(out);
                return false;
            }
            capacity = capacity > max_size / 2 ? max_size + 1 : capacity * 2;
            grow_wiping(out, used, capacity);
        }
        const long long n = read_some(out->data() + used, capacity - used, error);
        if (n < 0) {
            wipe_clear(out);
            return false;
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    out->resize(used);  // shrinking keeps the buffer: nothing is copied
    return true;
}

}  // namespace statichex_tool::os_common
