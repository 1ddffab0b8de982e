// SPDX-License-Identifier: MIT
// Helpers of the image tests: a small Intel HEX reader that checks every
// record's frame and checksum on its own terms, and buffers sized exactly.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Setup ID fields as the request reader fills them: 5 bytes, zero-padded.
inline constexpr char ID_A[5] = "A";
inline constexpr char ID_AB[5] = "AB";
inline constexpr char ID_ABCD[5] = "ABCD";

struct ReadRecord {
    uint8_t count;
    uint16_t address;
    uint8_t type;
    std::vector<uint8_t> data;
};

inline int hex_nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower case is not what the writer produces
}

// Reads lines ":" + uppercase hex + "\n" up to the end of text. Fails (false)
// on anything else: a carriage return, a bad count, a bad checksum, text
// that does not end in a newline.
inline bool read_hex_records(const std::string& text, std::vector<ReadRecord>* records) {
    records->clear();
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        if (end == std::string::npos || text[pos] != ':') return false;
        const size_t digits = end - pos - 1;
        if (digits % 2 != 0 || digits < 10) return false;
        std::vector<uint8_t> bytes;
        for (size_t i = pos + 1; i < end; i += 2) {
            const int hi = hex_nibble(text[i]);
            const int lo = hex_nibble(text[i + 1]);
            if (hi < 0 || lo < 0) return false;
            bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
        }
        if (bytes[0] + 5u != bytes.size()) return false;
        unsigned sum = 0;
        for (uint8_t b : bytes) sum += b;
        if (sum % 256 != 0) return false;
        records->push_back({bytes[0], static_cast<uint16_t>(bytes[1] << 8 | bytes[2]), bytes[3],
                            std::vector<uint8_t>(bytes.begin() + 4, bytes.end() - 1)});
        pos = end + 1;
    }
    return true;
}

// A heap block of exactly the given bytes: under AddressSanitizer a read or
// write at or past its end is reported.
struct ExactBuffer {
    std::unique_ptr<char[]> bytes;
    int32_t length;
    explicit ExactBuffer(const std::string& content)
        : bytes(new char[content.size() == 0 ? 1 : content.size()]),
          length(static_cast<int32_t>(content.size())) {
        std::memcpy(bytes.get(), content.data(), content.size());
    }
    char* data() { return bytes.get(); }
    std::string str() const { return std::string(bytes.get(), static_cast<size_t>(length)); }
    // The text up to the first zero byte (or all of it).
    std::string text() const {
        const std::string all = str();
        return all.substr(0, all.find('\0'));
    }
};

// content, a zero byte, then tail bytes, all padded with zeros to length
// (when length is larger).
inline std::string request_bytes(const std::string& content, const std::string& tail = "",
                                 size_t length = 0) {
    std::string bytes = content;
    bytes.push_back('\0');
    bytes += tail;
    if (bytes.size() < length) bytes.resize(length, '\0');
    return bytes;
}
