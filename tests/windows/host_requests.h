// SPDX-License-Identifier: MIT
// The requests that dll_host runs through statichex.dll on Windows and that
// windows_output_check replays through the Linux library to compare. Shared
// by both sides so that they cannot drift apart: the same bytes, the same
// buffer length, the same file names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// How dll_host makes the call; the Linux side always calls directly.
enum class HostCall {
    direct,
    on_new_thread,  // from a thread started after the DLL was loaded
    after_reload,   // after FreeLibrary and a fresh LoadLibrary of the DLL
};

struct HostRequest {
    std::string name;    // file stem of the result and output files
    std::string bytes;   // the buffer's leading bytes; the rest is zero
    int32_t length;      // the length passed to GenStaticHexStr
    bool null_buffer;    // pass a null pointer instead of the buffer
    int32_t setup_code;  // the code of line 2, for the verifier recomputation
    HostCall call = HostCall::direct;
};

// Size of the buffer handed over: the length, or room for the leading bytes
// when a request passes a length shorter than its text.
inline size_t host_buffer_size(const HostRequest& r) {
    size_t length = r.length > 0 ? static_cast<size_t>(r.length) : 0;
    return length > r.bytes.size() ? length : r.bytes.size();
}

inline std::vector<HostRequest> host_requests() {
    using namespace std::string_view_literals;
    const std::string uuid = "00112233-4455-6677-8899-aabbccddeeff";
    const std::string five = "00031000\n12345678\nW7x9\n" + uuid + "\n";

    // The largest payload: 1023 base64 characters, 255 full groups and one
    // group of three, decode to 767 bytes (a 3330-character image).
    std::string largest_payload;
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < 1023; ++i) largest_payload += alphabet[(i * 7 + 3) % 64];

    return {
        {"refused_null_buffer", "", 100, true, 0},
        {"refused_zero_length", "30000\n12345678\nAB\n", 0, false, 0},
        {"refused_one_newline", "30000\n12345678", 64, false, 0},
        {"refused_base_address", "zz\n12345678\nAB\n", 64, false, 0},
        {"refused_setup_code", "30000\nxx\nAB\n", 64, false, 0},
        {"refused_setup_id", "30000\n12345678\nABCDE\n", 64, false, 0},
        {"refused_uuid", "30000\n12345678\nAB\nnot-a-uuid\nQUJD\n", 4096, false, 0},
        {"refused_payload", "30000\n12345678\nAB\n" + uuid + "\n", 4096, false, 0},
        {"refused_newlines_behind_zero", std::string("30000\n12345678\nAB\n\0\n\n"sv), 64, false,
         0},
        {"no_zero_byte", "30000\n12345678\nAB\n", 18, false, 0},
        {"three_line", "30000\n12345678\nAB12\n", 4096, false, 0},
        {"three_line_crlf", "0x00030000\r\n87654321\r\nxyz\r\n", 4096, false, 0},
        {"three_line_no_final_newline", "FFF8\n0\nA", 4096, false, 0},
        {"three_line_exact_buffer", "30000\n12345678\nAB12\n", 57, false, 0},
        {"three_line_buffer_too_small", "30000\n12345678\nAB12\n", 56, false, 0},
        {"five_line_payload", five + "QUJD\n", 4096, false, 12345678},
        {"five_line_empty_payload", five + "=\n", 4096, false, 12345678},
        {"five_line_lowest_code", "0\n0\n0000\n" + uuid + "\nQUI=\n", 4096, false, 0},
        {"five_line_highest_code", "0\n99999999\n9999\n" + uuid + "\nQQ\n", 4096, false, 99999999},
        {"five_line_largest_payload", five + largest_payload + "\n", 3331, false, 12345678},
        {"five_line_largest_payload_too_small", five + largest_payload + "\n", 3330, false,
         12345678},
        {"five_line_on_new_thread", five + "QUJD\n", 4096, false, 12345678,
         HostCall::on_new_thread},
        {"three_line_after_reload", "30000\n12345678\nAB12\n", 4096, false, 0,
         HostCall::after_reload},
        {"five_line_after_reload", five + "QUJD\n", 4096, false, 12345678, HostCall::after_reload},
    };
}
