// SPDX-License-Identifier: MIT
// Whether an image file is the complete image of a row: the check a rerun
// makes before it keeps an image, and the one the run makes of each new
// image before writing it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "statichex/image/request_values.h"

namespace statichex_tool {

struct ImageCheckOptions {
    bool code_given = true;       // the row's setup code must match the stored one
    bool check_verifier = false;  // recompute the verifier from the stored salt
};

// What a complete image holds beyond the row's values.
struct ImageFacts {
    uint32_t setup_code = 0;  // as stored (a secret: the caller wipes it)
    std::string uuid;         // text form, empty without a payload
    ~ImageFacts();
};

// Reads content strictly as an image and checks it against r: the layout
// is complete with the verifier block, base, setup ID, payload and (when r
// has one) UUID are r's, the setup code is r's when code_given or else a
// valid code that is not trivially guessable, and with check_verifier the
// verifier is g^x mod N for the stored salt and that code. Returns false
// with *error (never a setup code) when any check fails.
[[nodiscard]] bool check_image(std::string_view content, const ImageRequest& r,
                               const ImageCheckOptions& options, ImageFacts* facts,
                               std::string* error);

}  // namespace statichex_tool
