// SPDX-License-Identifier: MIT
// Cost of the image path without the verifier: a three-line request end to
// end, the reading of the longest five-line request, the base64 decoding of
// the longest payload, and the writing of the largest image.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/image.h"
#include "platform/platform.h"
#include "statichex.h"

namespace {

// Each benchmark prepares its input before its loop; the three-line one also rebuilds the request
// inside it, because that call takes its input and leaves its output in one buffer.
const std::string THREE_LINE = "00030000\n12345678\nABCD\n";

std::string longest_five_line() {
    std::string payload(1023, 'A');
    // Cycling eight characters of the base64 alphabet varies the text; 1023 is 255 groups of four
    // plus three characters, so there is no padding.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = "QUJDRA+/"[i % 8];
    return "F9ED\n12345678\nABCD\n00112233-4455-6677-8899-AABBCCDDEEFF\n" + payload + "\n";
}

void BM_GenStaticHexStr_ThreeLine(benchmark::State& state) {
    std::vector<char> buffer(4096);
    for (auto _ : state) {
        std::memcpy(buffer.data(), THREE_LINE.c_str(), THREE_LINE.size() + 1);
        // The 23 characters and their terminator fill 24 bytes; clearing the other 4072 keeps the
        // previous call's output from trailing the request. Both steps are timed.
        std::memset(buffer.data() + THREE_LINE.size() + 1, 0,
                    buffer.size() - THREE_LINE.size() - 1);
        benchmark::DoNotOptimize(
            GenStaticHexStr(buffer.data(), static_cast<int32_t>(buffer.size())));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GenStaticHexStr_ThreeLine);

void BM_ImageParseRequest_LongestFiveLine(benchmark::State& state) {
    std::string request = longest_five_line();
    // Zeros extend the 1080-character request to 4096 bytes, the size that the parser is given and
    // the throughput counts.
    request.resize(4096, '\0');
    ImageRequest parsed{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            image_parse_request(request.data(), static_cast<int32_t>(request.size()), &parsed));
        benchmark::ClobberMemory();
    }
    // Wiping after the loop keeps its cost out of the timing.
    secure_wipe(&parsed, sizeof parsed);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(request.size()));
}
BENCHMARK(BM_ImageParseRequest_LongestFiveLine);

void BM_Base64Decode_1023(benchmark::State& state) {
    const std::string text(1023, 'Q');
    uint8_t out[PAYLOAD_BYTES_SIZE];
    for (auto _ : state) {
        benchmark::DoNotOptimize(base64_decode(text.c_str(), out));
        benchmark::ClobberMemory();
    }
    // The rate counts base64 characters read; 1023 of them carry 6138 bits, or 767 whole bytes.
    state.SetBytesProcessed(state.iterations() * 1023);
}
BENCHMARK(BM_Base64Decode_1023);

void BM_HexWriteImage_Largest(benchmark::State& state) {
    uint8_t verifier[VERIFIER_BLOCK_SIZE] = {};
    uint8_t uuid[INSTANCE_UUID_SIZE] = {};
    uint8_t payload[PAYLOAD_BYTES_SIZE] = {};
    const char id[SETUP_ID_FIELD_SIZE] = "ABCD";
    std::vector<char> buffer(4096);
    for (auto _ : state) {
        benchmark::DoNotOptimize(hex_write_image(buffer.data(), 4096, HEX_IMAGE_FIVE_LINE, 0x30000,
                                                 12345678, id, verifier, uuid, payload,
                                                 PAYLOAD_BYTES_MAX));
        benchmark::ClobberMemory();
    }
    // This literal is independent of the call's result, so a change in the image's length must be
    // carried over here.
    state.SetBytesProcessed(state.iterations() * 3330);
}
BENCHMARK(BM_HexWriteImage_Largest);

}  // namespace
BENCHMARK_MAIN();
