// SPDX-License-Identifier: MIT
// The contract of one GenStaticHexStr call, checked from the outside with
// nothing but the buffer before and after the call, its length and the
// result:
// - a refusal (-1 to -6) leaves every byte unchanged; fewer than 2 newline
//   bytes among the length bytes, or no zero byte among them, is always -1;
// - a success returns the index of the first zero byte, every byte behind it
//   is zero, and the text is Intel HEX records with the layout of the form
//   that the newline count selects;
// - an output that did not fit (-2 to -8) leaves complete records of that
//   layout followed by zeros, and the code and the room left name the
//   record that did not fit.
// Used by the fuzz target and by the concurrency test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "srp/srp.h"

namespace image_contract {

struct Record {
    uint8_t type = 0;
    uint16_t address = 0;
    std::vector<uint8_t> data;
};

inline int upper_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits text[0..n) into records, each ":", 2r uppercase hexadecimal digits
// and "\n", with r = byte count + 5 and bytes that sum to 0 modulo 256.
inline bool parse_records(const char* text, size_t n, std::vector<Record>* records,
                          std::string* why) {
    size_t at = 0;
    while (at < n) {
        if (text[at] != ':') {
            *why = "record does not start with ':' at " + std::to_string(at);
            return false;
        }
        ++at;
        std::vector<uint8_t> bytes;
        while (at < n && text[at] != '\n') {
            if (at + 1 >= n) {
                *why = "odd number of digits at " + std::to_string(at);
                return false;
            }
            const int high = upper_hex_digit(text[at]);
            const int low = upper_hex_digit(text[at + 1]);
            if (high < 0 || low < 0) {
                *why = "not an uppercase hexadecimal digit at " + std::to_string(at);
                return false;
            }
            bytes.push_back(static_cast<uint8_t>(high << 4 | low));
            at += 2;
        }
        if (at >= n) {
            *why = "record without line end";
            return false;
        }
        ++at;
        if (bytes.size() < 5 || bytes.size() != static_cast<size_t>(bytes[0]) + 5) {
            *why = "byte count does not match the record's length";
            return false;
        }
        unsigned sum = 0;
        for (uint8_t b : bytes) sum += b;
        if (sum % 256 != 0) {
            *why = "bad checksum";
            return false;
        }
        Record record;
        record.address = static_cast<uint16_t>(bytes[1] << 8 | bytes[2]);
        record.type = bytes[3];
        record.data.assign(bytes.begin() + 4, bytes.end() - 1);
        records->push_back(std::move(record));
    }
    return true;
}

// One record of the layout: its result code when it does not fit, its
// record type, its image offset (data records) and its data size.
struct Slot {
    int32_t code;
    uint8_t type;
    uint32_t offset;
    size_t size;
};

constexpr uint8_t kData = 0x00;
constexpr uint8_t kEndOfFile = 0x01;
constexpr uint8_t kExtendedLinearAddress = 0x04;

inline size_t record_chars(size_t data_bytes) { return 2 * (data_bytes + 5) + 2; }

// The record sequence of a form, given the payload length (0 for none). The
// payload length of a five-line image is only known once its length record
// is read; the checker tries each possibility it has seen.
inline std::vector<Slot> layout(int form, uint32_t payload_length) {
    std::vector<Slot> slots;
    slots.push_back({-2, kExtendedLinearAddress, 0, 2});
    slots.push_back({-3, kData, 0x000, 8});
    if (form == 5) {
        for (uint32_t offset = 0x100; offset < 0x290; offset += 16) {
            slots.push_back({-4, kData, offset, 16});
        }
        if (payload_length > 0) {
            slots.push_back({-5, kData, 0x300, 16});
            slots.push_back({-6, kData, 0x310, 4});
            for (uint32_t done = 0; done < payload_length; done += 16) {
                const uint32_t left = payload_length - done;
                slots.push_back({-7, kData, 0x314 + done, left < 16 ? left : 16});
            }
        }
    }
    slots.push_back({-8, kEndOfFile, 0, 0});
    return slots;
}

inline bool is_scan_space(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Checks the records against the slots they stand in: type, size, address
// and the values a request can give (setup code range, setup ID field,
// payload length, the 64 KiB segment).
inline bool check_records(const std::vector<Record>& records, const std::vector<Slot>& slots,
                          std::string* why) {
    if (records.size() > slots.size()) {
        *why = "more records than the layout has";
        return false;
    }
    uint32_t low_base = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const Record& record = records[i];
        const Slot& slot = slots[i];
        const std::string where = "record " + std::to_string(i) + ": ";
        if (record.type != slot.type || record.data.size() != slot.size) {
            *why = where + "type or size differs from the layout";
            return false;
        }
        if (slot.type != kData) {
            if (record.address != 0) {
                *why = where + "address is not 0000";
                return false;
            }
            continue;
        }
        if (i == 1) low_base = record.address;
        const uint32_t start = low_base + slot.offset;
        if (start + slot.size - 1 > 0xFFFF) {
            *why = where + "image leaves the base address's 64 KiB segment";
            return false;
        }
        if (record.address != start) {
            *why = where + "address is not base + offset";
            return false;
        }
        if (slot.offset == 0x000) {
            const auto& d = record.data;
            const int64_t code = static_cast<int32_t>(d[0] | d[1] << 8 | d[2] << 16 |
                                                      static_cast<uint32_t>(d[3]) << 24);
            if (code < 0 || code > 99999999) {
                *why = where + "setup code outside 0 to 99,999,999";
                return false;
            }
            // The setup ID: a token of 1 to 4 non-white-space characters,
            // then zeros (no leftover memory behind a shorter ID).
            bool ended = false;
            for (size_t k = 4; k < 8; ++k) {
                if (d[k] == 0) {
                    ended = true;
                } else if (ended || is_scan_space(d[k])) {
                    *why = where + "setup ID field is not a token followed by zeros";
                    return false;
                }
            }
            if (d[4] == 0) {
                *why = where + "empty setup ID";
                return false;
            }
        }
        if (slot.offset == 0x310) {
            const auto& d = record.data;
            const uint32_t length =
                d[0] | d[1] << 8 | d[2] << 16 | static_cast<uint32_t>(d[3]) << 24;
            if (length == 0 || length > 767) {
                *why = where + "payload length outside 1 to 767";
                return false;
            }
        }
    }
    return true;
}

// The payload length a five-line image's records announce; 1 stands in for
// "some" when the instance UUID record is the last one written, since the
// slots up to the length record are the same for every payload.
inline uint32_t payload_length_of(const std::vector<Record>& records) {
    if (records.size() >= 29 && records[28].data.size() == 4) {
        const auto& d = records[28].data;
        return d[0] | d[1] << 8 | d[2] << 16 | static_cast<uint32_t>(d[3]) << 24;
    }
    if (records.size() == 28 && records[27].type == kData) return 1;
    return 0;
}

// The form the newline bytes among all length bytes select: 0 (refused),
// 3 or 5.
inline int form_of(const uint8_t* buffer, size_t length) {
    size_t newlines = 0;
    for (size_t i = 0; i < length; ++i) newlines += buffer[i] == '\n';
    if (newlines < 2) return 0;
    return newlines < 4 ? 3 : 5;
}

// The whole contract of one call; *why says what broke it.
// verifier_fails: make_verifier_block is expected to fail in this call (an
// injected fault), so a five-line request may also be refused with -1.
inline bool check_call(const uint8_t* before, const uint8_t* after, size_t length, int32_t result,
                       std::string* why, bool verifier_fails = false) {
    const int form = form_of(before, length);
    const bool has_zero = std::memchr(before, 0, length) != nullptr;
    const bool unchanged = std::memcmp(before, after, length) == 0;
    if (form == 0 || !has_zero) {
        if (result != -1 || !unchanged) {
            *why = "a buffer with fewer than 2 newlines or no zero byte must give -1, untouched";
            return false;
        }
        return true;
    }
    if (unchanged) {
        const int32_t lowest = form == 3 ? -4 : -6;
        const int32_t highest = form == 5 && verifier_fails ? -1 : -2;
        if (result < lowest || result > highest) {
            *why = "buffer unchanged, but result " + std::to_string(result) +
                   " is not a refusal of this form";
            return false;
        }
        return true;
    }
    if (result == -1 || result < -8 || (result >= 0 && result < 56)) {
        *why = "buffer changed, but result " + std::to_string(result) +
               " is neither a length nor an output code";
        return false;
    }

    const char* text = reinterpret_cast<const char*>(after);
    const size_t text_length = strnlen(text, length);
    for (size_t i = text_length; i < length; ++i) {
        if (after[i] != 0) {
            *why = "non-zero byte behind the text at " + std::to_string(i);
            return false;
        }
    }
    std::vector<Record> records;
    if (!parse_records(text, text_length, &records, why)) return false;
    const std::vector<Slot> slots = layout(form, payload_length_of(records));
    if (!check_records(records, slots, why)) return false;
    if (form == 5 && records.size() >= 27) {
        std::vector<uint8_t> block;
        for (size_t i = 2; i < 27; ++i) {
            block.insert(block.end(), records[i].data.begin(), records[i].data.end());
        }
        if (std::memcmp(block.data() + 16, GROUP_3072_MODULUS, sizeof GROUP_3072_MODULUS) >= 0) {
            *why = "verifier not below the group modulus";
            return false;
        }
    }

    if (result >= 0) {
        if (static_cast<size_t>(result) != text_length || text_length >= length) {
            *why = "result is not the index of the first zero byte";
            return false;
        }
        if (records.size() != slots.size()) {
            *why = "success with " + std::to_string(records.size()) + " of " +
                   std::to_string(slots.size()) + " records";
            return false;
        }
        return true;
    }

    // Did not fit: the next record is the one the code names, and it really
    // lacked room (a record of d data bytes needs 2d + 13 bytes). Before the
    // payload length is written, a five-line image may go on with either the
    // instance UUID or the end-of-file record.
    std::vector<Slot> candidates;
    if (records.size() < slots.size()) candidates.push_back(slots[records.size()]);
    if (form == 5 && records.size() == 27) candidates.push_back(layout(5, 1)[27]);
    const size_t room = length - text_length;
    for (const Slot& next : candidates) {
        if (next.code == result && room < record_chars(next.size) + 1) return true;
    }
    *why = "output code " + std::to_string(result) + " after " + std::to_string(records.size()) +
           " records with " + std::to_string(room) + " bytes left names no record that failed";
    return false;
}

}  // namespace image_contract
