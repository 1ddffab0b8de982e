// SPDX-License-Identifier: MIT
#include "statichex/image/generate.h"

#include <cstring>

#include "platform/platform.h"
#include "statichex.h"

namespace statichex_tool {

const char EXAMPLE_REQUEST[] = "00030000\n"
                               "12345678\n"
                               "7QXV\n"
                               "6F2C1D8A-3B4E-4C5D-9E8F-0A1B2C3D4E5F\n"
                               "SGVsbG8sIHN0YXRpY2hleCE=\n";

namespace {

// What each result code means to a caller whose buffer holds every image:
// the codes that also stand for a record that did not fit (-2 to -6) can
// only be the request's line here.
struct GenResultMeaning {
    int32_t code;
    const char* meaning;
};
constexpr GenResultMeaning GEN_RESULT_MEANINGS[] = {
    {STATICHEX_REFUSED,
     "the request has fewer than two lines or no terminating zero, or its verifier could not be "
     "computed"},
    {STATICHEX_BASE_ADDRESS,
     "line 1: no hexadecimal base address or no line end, or the image would cross a 64 KiB "
     "boundary from this base address"},
    {STATICHEX_SETUP_CODE, "line 2: no decimal setup code from 0 to 99999999, or no line end"},
    {STATICHEX_SETUP_ID, "line 3: no setup ID of 1 to 4 characters, or no line end"},
    {STATICHEX_INSTANCE_UUID, "line 4: no instance UUID in the 8-4-4-4-12 form, or no line end"},
    {STATICHEX_PAYLOAD,
     "line 5: no base64 payload token of at most 1023 characters, or a character outside the "
     "base64 alphabet"},
    {STATICHEX_PAYLOAD_RECORD, "a payload record did not fit the output buffer"},
    {STATICHEX_END_OF_FILE_RECORD, "the end-of-file record did not fit the output buffer"},
};

}  // namespace

// Returns a string literal, also for a code not in the table, so the result is never null and must
// not be freed.
const char* gen_result_meaning(int32_t code) {
    for (const GenResultMeaning& entry : GEN_RESULT_MEANINGS) {
        if (entry.code == code) return entry.meaning;
    }
    return "unknown result code";
}

int32_t generate_image(std::string_view request, std::string* image) {
    // Equal is refused too: a request of GEN_BUFFER_SIZE - 1 bytes is the longest that leaves a
    // zero from the initialiser behind it, which ends the text for the library.
    if (request.size() >= static_cast<size_t>(GEN_BUFFER_SIZE)) return STATICHEX_REFUSED;
    char buffer[GEN_BUFFER_SIZE] = {};
    std::memcpy(buffer, request.data(), request.size());
    const int32_t rc = GenStaticHexStr(buffer, GEN_BUFFER_SIZE);
    // For any other result *image keeps what it held, so callers must look at the returned code
    // first.
    if (rc > 0 && rc < GEN_BUFFER_SIZE) image->assign(buffer, static_cast<size_t>(rc));
    secure_wipe(buffer, sizeof buffer);
    return rc;
}

}  // namespace statichex_tool
