// SPDX-License-Identifier: MIT
#include "statichex/common/secrets.h"

#include "platform/platform.h"

namespace statichex_tool {

void wipe_string(std::string* text) {
    if (!text->empty()) secure_wipe(text->data(), text->size());
    text->clear();
}

// Not inlined, so that its array lies below the caller's frame, over the
// frames of the calls the caller made; secure_wipe cannot be optimised
// away, so neither can the array.
[[gnu::noinline]] void scrub_stack() {
    unsigned char area[STACK_SCRUB_SIZE];
    secure_wipe(area, sizeof area);
}

}  // namespace statichex_tool
