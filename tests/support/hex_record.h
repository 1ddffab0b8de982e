// SPDX-License-Identifier: MIT
// Intel HEX records as the tests build them, independently of the library's
// and the tool's writers: ":", the byte count, the address, the type, the
// data and the checksum (the two's complement of the sum of the bytes before
// it) in upper-case hexadecimal, then "\n".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

inline std::string hex_record(uint16_t address, uint8_t type, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(data.size()),
                                  static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                                  type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (const uint8_t b : bytes) sum += b;
    bytes.push_back(static_cast<uint8_t>(0x100 - (sum & 0xFF)));
    std::string line = ":";
    char pair[3];
    for (const uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        line += pair;
    }
    return line + "\n";
}

// The same with the data written as hexadecimal text ("AABB").
inline std::string hex_record_of_text(uint16_t address, uint8_t type, std::string_view data_hex) {
    std::vector<uint8_t> data;
    for (size_t i = 0; i + 1 < data_hex.size(); i += 2) {
        data.push_back(
            static_cast<uint8_t>(std::stoul(std::string(data_hex.substr(i, 2)), nullptr, 16)));
    }
    return hex_record(address, type, data);
}

inline const std::string HEX_END = ":00000001FF\n";

}  // namespace test_support
