// SPDX-License-Identifier: MIT
#include <cstring>

#include "image/image.h"
#include "platform/platform.h"

uint8_t hex_checksum(const uint8_t* bytes, int32_t count) {
    uint32_t sum = 0;
    for (int32_t i = 0; i < count; ++i) sum += bytes[i];
    // Bytes 02 00 00 04 08 00 sum to 0x0E, which gives 0xF2.
    return static_cast<uint8_t>(0u - sum);
}

int32_t hex_write_record(char** cursor, int32_t* remaining, const uint8_t* bytes, int32_t r) {
    if (r < HEX_RECORD_OVERHEAD || r > HEX_RECORD_MAX_BYTES) return -1;
    // r <= 21, so 2r + 3 <= 45 cannot overflow.
    if (*remaining < 2 * r + 3) return -1;
    constexpr char digits[] = "0123456789ABCDEF";
    // The caller's cursor and count change only once the whole record is formatted.
    char* out = *cursor;
    *out++ = ':';
    for (int32_t i = 0; i < r; ++i) {
        *out++ = digits[bytes[i] >> 4];
        *out++ = digits[bytes[i] & 0x0F];
    }
    *out++ = '\n';
    *cursor = out;
    *remaining -= 2 * r + 2;
    return 0;
}

namespace {

// The writer's state through one image, with the one record buffer that
// every record is assembled in. The record bytes carry the setup code and
// the verifier block, so the buffer is wiped when the writer goes away.
struct HexWriter {
    // cursor + remaining stays at the buffer's end. remaining starts positive and never falls
    // below 1, because a record is accepted only if a byte is left behind it.
    char* cursor;
    int32_t remaining;
    uint8_t record[HEX_RECORD_MAX_BYTES];

    HexWriter(char* buffer, int32_t length) : cursor(buffer), remaining(length), record{} {}
    ~HexWriter() { secure_wipe(record, sizeof record); }
    HexWriter(const HexWriter&) = delete;
    HexWriter& operator=(const HexWriter&) = delete;

    // d must be 0 to HEX_RECORD_MAX_DATA: record is filled before hex_write_record checks the
    // size. Only the low 16 bits of address are stored.
    [[nodiscard]] int32_t write(HexRecordType type, uint32_t address, const uint8_t* data,
                                int32_t d) {
        record[0] = static_cast<uint8_t>(d);
        record[1] = static_cast<uint8_t>(address >> 8);
        record[2] = static_cast<uint8_t>(address);
        record[3] = type;
        // The end-of-file record passes null data, which memcpy must not be given.
        if (d > 0) std::memcpy(record + 4, data, static_cast<size_t>(d));
        record[4 + d] = hex_checksum(record, 4 + d);
        return hex_write_record(&cursor, &remaining, record, d + HEX_RECORD_OVERHEAD);
    }

    // Data records for n bytes placed at image offset `offset`, 16 bytes per
    // record and the rest in the last; each record's address is the low 16
    // bits of base + its own offset. Returns 0 or fail_code.
    [[nodiscard]] int32_t write_run(uint32_t base, uint32_t offset, const uint8_t* data, uint32_t n,
                                    int32_t fail_code) {
        // A run of 20 bytes at offset 0x314 of base 0x08010000 becomes 16 bytes at 0x0314 and 4 at
        // 0x0324. With n = 0 no record is written and the result is 0.
        for (uint32_t done = 0; done < n;) {
            const uint32_t left = n - done;
            const uint32_t k = left < HEX_RECORD_MAX_DATA ? left : HEX_RECORD_MAX_DATA;
            if (write(HEX_RECORD_DATA, (base + offset + done) & 0xFFFFu, data + done,
                      static_cast<int32_t>(k)) != 0) {
                return fail_code;
            }
            done += k;
        }
        return 0;
    }
};

// Shifts make the byte order independent of the host: 1000 (0x3E8) becomes E8 03 00 00.
void put_le32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

int32_t hex_write_image(char* buffer, int32_t length, HexImageForm form, uint32_t base_address,
                        int32_t setup_code, const char* setup_id, const uint8_t* verifier_block,
                        const uint8_t* instance_uuid, const uint8_t* payload,
                        uint32_t payload_length) {
    // A negative length would turn into a huge size in the memset below.
    if (buffer == nullptr || length <= 0) return STATICHEX_BASE_ADDRESS;
    if (payload_length > PAYLOAD_BYTES_SIZE) return STATICHEX_BASE_ADDRESS;
    if (!hex_image_fits_segment(base_address, form, payload_length)) return STATICHEX_BASE_ADDRESS;

    std::memset(buffer, 0, static_cast<size_t>(length));
    HexWriter w(buffer, length);

    // High byte first, unlike the little-endian fields: base 0x0800C000 gives 08 00 here, and its
    // low half C000 goes into the data records' addresses.
    const uint8_t upper[2] = {static_cast<uint8_t>(base_address >> 24),
                              static_cast<uint8_t>(base_address >> 16)};
    if (w.write(HEX_RECORD_EXTENDED_LINEAR_ADDRESS, 0, upper, 2) != 0)
        return STATICHEX_BASE_ADDRESS;

    uint8_t setup[8];
    put_le32(setup, static_cast<uint32_t>(setup_code));
    std::memcpy(setup + 4, setup_id, 4);
    const int32_t setup_rc =
        w.write_run(base_address, IMAGE_SETUP_CODE_OFFSET, setup, 8, STATICHEX_SETUP_CODE);
    // Wiped before the result is tested, so the failing path clears the setup code too.
    secure_wipe(setup, sizeof setup);
    if (setup_rc != 0) return setup_rc;

    if (form == HEX_IMAGE_FIVE_LINE) {
        if (int32_t rc =
                w.write_run(base_address, IMAGE_VERIFIER_BLOCK_OFFSET, verifier_block,
                            static_cast<uint32_t>(VERIFIER_BLOCK_SIZE), STATICHEX_SETUP_ID);
            rc != 0) {
            return rc;
        }
        // Without a payload the instance UUID and the length record are left out as well.
        if (payload_length > 0) {
            if (int32_t rc =
                    w.write_run(base_address, IMAGE_INSTANCE_UUID_OFFSET, instance_uuid,
                                static_cast<uint32_t>(INSTANCE_UUID_SIZE), STATICHEX_INSTANCE_UUID);
                rc != 0) {
                return rc;
            }
            uint8_t count[4];
            put_le32(count, payload_length);
            if (int32_t rc = w.write_run(base_address, IMAGE_PAYLOAD_LENGTH_OFFSET, count, 4,
                                         STATICHEX_PAYLOAD);
                rc != 0) {
                return rc;
            }
            if (int32_t rc = w.write_run(base_address, IMAGE_PAYLOAD_OFFSET, payload,
                                         payload_length, STATICHEX_PAYLOAD_RECORD);
                rc != 0) {
                return rc;
            }
        }
    }

    // Takes 12 characters but needs 13 free: a three-line image has used 44 by now, so a length of
    // 56 fails here and 57 succeeds.
    if (w.write(HEX_RECORD_END_OF_FILE, 0, nullptr, 0) != 0) return STATICHEX_END_OF_FILE_RECORD;
    // Everything from the cursor on is still zero from the memset above, so
    // the text is zero-terminated.
    return length - w.remaining;
}
