// SPDX-License-Identifier: MIT
// The one call into the library that turns a request text into an image,
// and what its result codes mean.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace statichex_tool {

// The built-in example: a five-line request with a payload of 17 bytes, so
// that its image shows every field and a payload split over two records.
extern const char EXAMPLE_REQUEST[];

// GenStaticHexStr's buffer: the request in, the image out. 4096 bytes hold
// the largest image (3330 characters and a zero) with room to spare.
constexpr int32_t GEN_BUFFER_SIZE = 4096;

// What a result code of GenStaticHexStr means, for a request read from a
// buffer of GEN_BUFFER_SIZE bytes (where every image fits, so that -2 to -8
// report the request, not the room).
const char* gen_result_meaning(int32_t code);

// Calls GenStaticHexStr on a copy of request in a GEN_BUFFER_SIZE buffer.
// Returns the library's result: on success (> 0) *image holds the Intel HEX
// text. A request of GEN_BUFFER_SIZE bytes or more returns -1 unread.
// The buffer is wiped before it is released.
[[nodiscard]] int32_t generate_image(std::string_view request, std::string* image);

}  // namespace statichex_tool
