// SPDX-License-Identifier: MIT
// What the two implementations of os.h share: the interrupt rule, growing a
// buffer without leaving a copy behind, temporary names and bare names
// (and, in os_common.cpp, the os.h calls made only of other os.h calls).
// Private to os/.
#pragma once

#include <cstddef>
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

}  // namespace statichex_tool::os_common
