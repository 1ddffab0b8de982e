// SPDX-License-Identifier: MIT
// Wiping what may hold a setup code: strings, buffers, the stack below a
// frame.
#pragma once

#include <cstddef>
#include <string>

namespace statichex_tool {

// Wipes a string's characters before it goes away (setup codes, images).
void wipe_string(std::string* text);

// Wipes *text when the scope ends, on every path out of it.
class WipeOnExit {
   public:
    explicit WipeOnExit(std::string* text) : text_(text) {}
    ~WipeOnExit() { wipe_string(text_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

   private:
    std::string* text_;
};

// Wipes the STACK_SCRUB_SIZE bytes of stack below the caller's frame, where
// the calls it has just made (an image's check, free(), the library's
// entry) may have saved registers holding a setup code. Called between
// rows, in the frame that loops over them.
constexpr size_t STACK_SCRUB_SIZE = 16u << 10;
void scrub_stack();

}  // namespace statichex_tool
