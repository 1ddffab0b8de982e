// SPDX-License-Identifier: MIT
// GenStaticHexStr on arbitrary bytes: the input is the buffer, its size the
// length, in a heap block of exactly that size, so that any read or write
// outside it is caught. Every result is checked against the whole contract
// (image_contract.h).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "image_contract.h"
#include "statichex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x7FFFFFFF) return 0;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size == 0 ? 1 : size]);
    if (size > 0) std::memcpy(buffer.get(), data, size);
    const int32_t result =
        GenStaticHexStr(reinterpret_cast<char*>(buffer.get()), static_cast<int32_t>(size));
    std::string why;
    FUZZ_CHECK_MSG(image_contract::check_call(data, buffer.get(), size, result, &why),
                   (why + " (result " + std::to_string(result) + ")").c_str());
    return 0;
}
