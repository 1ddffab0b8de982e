/* SPDX-License-Identifier: MIT */
/*
 * statichex_layout.h: the static data of one device, as firmware reads it
 * from flash.
 *
 * GenStaticHexStr (statichex.h) writes each device's static data at fixed
 * offsets from a base address that the firmware reserves for it. This header
 * gives those offsets and sizes as constants and a small reader that checks
 * the data in place and fills a StatichexStaticData. It is C99 and
 * freestanding: it needs only <stddef.h> and <stdint.h>, no library, no heap,
 * no string functions, and it links nothing of statichex. It compiles as C++
 * too. Firmware includes it alone; the host tool uses the same reader to
 * check a flash dump.
 *
 * The layout, offsets from the base address (sizes in bytes):
 *
 *   0x000    4  setup code, 32-bit unsigned, least significant byte first
 *   0x004    4  setup ID: 1 to 4 characters, then zero bytes
 *   0x008  248  (never written)
 *   0x100   16  SRP salt                             five-line form
 *   0x110  384  SRP verifier, big-endian             five-line form
 *   0x290  112  (never written)
 *   0x300   16  instance UUID, reverse of text order five-line form, payload
 *   0x310    4  payload length, LSB first, 1 to 767  five-line form, payload
 *   0x314    n  payload                              five-line form, payload
 *
 * A byte that no record wrote holds the flash's erased value (0xFF on most
 * NOR flash, 0x00 on some), which the reader takes as an argument: it is how
 * the reader tells which fields were written. The region a firmware reserves
 * must span every field its devices can have, gaps included:
 * STATICHEX_LAYOUT_SPAN_THREE_LINE, STATICHEX_LAYOUT_SPAN_FIVE_LINE or
 * STATICHEX_LAYOUT_SPAN_MAX (with the largest payload), and every byte of it
 * that the image does not write must be erased.
 *
 * These offsets, sizes and the checks below belong to the layout that the
 * README's versioning promise covers: in every release of major version 0
 * they stay as they are.
 */
#ifndef STATICHEX_LAYOUT_H
#define STATICHEX_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STATICHEX_LAYOUT_SETUP_CODE_OFFSET 0x000u
#define STATICHEX_LAYOUT_SETUP_CODE_SIZE 4u
#define STATICHEX_LAYOUT_SETUP_ID_OFFSET 0x004u
#define STATICHEX_LAYOUT_SETUP_ID_SIZE 4u
#define STATICHEX_LAYOUT_SALT_OFFSET 0x100u
#define STATICHEX_LAYOUT_SALT_SIZE 16u
#define STATICHEX_LAYOUT_VERIFIER_OFFSET 0x110u
#define STATICHEX_LAYOUT_VERIFIER_SIZE 384u
#define STATICHEX_LAYOUT_UUID_OFFSET 0x300u
#define STATICHEX_LAYOUT_UUID_SIZE 16u
#define STATICHEX_LAYOUT_PAYLOAD_LENGTH_OFFSET 0x310u
#define STATICHEX_LAYOUT_PAYLOAD_LENGTH_SIZE 4u
#define STATICHEX_LAYOUT_PAYLOAD_OFFSET 0x314u
#define STATICHEX_LAYOUT_PAYLOAD_MAX 767u

/* The largest setup code: eight decimal digits. */
#define STATICHEX_LAYOUT_SETUP_CODE_MAX 99999999u

/*
 * The bytes from the base address to the end of the last field, gaps
 * included: of a three-line image (setup fields only), of a five-line image
 * without a payload, of one with a payload of n bytes, and of the largest.
 */
#define STATICHEX_LAYOUT_SPAN_THREE_LINE 0x008u
#define STATICHEX_LAYOUT_SPAN_FIVE_LINE 0x290u
#define STATICHEX_LAYOUT_SPAN_WITH_PAYLOAD(n) (STATICHEX_LAYOUT_PAYLOAD_OFFSET + (n))
#define STATICHEX_LAYOUT_SPAN_MAX STATICHEX_LAYOUT_SPAN_WITH_PAYLOAD(STATICHEX_LAYOUT_PAYLOAD_MAX)

/* statichex_layout_read's results: 0, or the first check that failed. */
enum StatichexLayoutResult {
    STATICHEX_LAYOUT_OK = 0,
    STATICHEX_LAYOUT_NO_DATA = -1,    /* data is NULL, or size below the setup fields */
    STATICHEX_LAYOUT_SETUP_CODE = -2, /* the setup code is above 99999999 */
    STATICHEX_LAYOUT_SETUP_ID = -3,   /* not 1 to 4 non-zero bytes followed by zeros */
    STATICHEX_LAYOUT_INCOMPLETE = -4, /* a field runs past size, or a payload lacks a verifier */
    STATICHEX_LAYOUT_PAYLOAD_LENGTH = -5, /* the payload length is not 1 to 767 */
    STATICHEX_LAYOUT_STRAY_DATA = -6      /* a byte outside the fields is not erased */
};

/*
 * One device's static data, as statichex_layout_read finds it. salt,
 * verifier and payload point into the data read (the flash itself), so that
 * nothing large is copied; they are NULL where the field is absent.
 */
typedef struct StatichexStaticData {
    uint32_t setup_code;       /* 0 to 99999999; 12345678 is "123-45-678" */
    char setup_id[5];          /* 1 to 4 characters, zero-terminated */
    int has_verifier;          /* the five-line form: salt and verifier */
    const uint8_t* salt;       /* 16 bytes, or NULL */
    const uint8_t* verifier;   /* 384 bytes, big-endian, or NULL */
    int has_payload;           /* a payload, with its instance UUID */
    uint8_t instance_uuid[16]; /* in text order (the stored bytes reversed) */
    uint32_t payload_length;   /* 1 to 767, or 0 */
    const uint8_t* payload;    /* payload_length bytes, or NULL */
} StatichexStaticData;

/* True when the n bytes at p all equal erased. */
static inline int statichex_layout_erased(const uint8_t* p, size_t n, uint8_t erased) {
    size_t i;
    for (i = 0; i < n; ++i) {
        if (p[i] != erased) return 0;
    }
    return 1;
}

/* The 32-bit value stored least significant byte first at p. */
static inline uint32_t statichex_layout_u32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/*
 * Checks the static data at data (size readable bytes from the base address)
 * and fills *out. erased is the value of a byte no record wrote.
 *
 * A field is present when any of its bytes differs from erased: the salt and
 * verifier as one block, the UUID and payload length as one block. Bytes at
 * or past size count as erased, so a region reserved for three-line images
 * may be 8 bytes and one for five-line images without a payload 0x290. The
 * checks, in this order, are the host tool's:
 *   - size is at least 8 and data is not NULL            else NO_DATA
 *   - the setup code is at most 99999999                 else SETUP_CODE
 *   - the setup ID is 1 to 4 non-zero bytes, the rest
 *     of its 4 bytes zero                                 else SETUP_ID
 *   - a present block (verifier; UUID and length; the
 *     payload) lies wholly below size, and a payload
 *     comes only with a verifier                         else INCOMPLETE
 *   - the payload length is 1 to 767                     else PAYLOAD_LENGTH
 *   - every other byte below size (the gaps, the
 *     payload's room behind it) equals erased            else STRAY_DATA
 * A salt and verifier that are all erased bytes cannot be told from none:
 * with 16 random salt bytes that happens with probability 2^-128.
 *
 * Reads only data[0 .. size-1]; out may be filled partly on failure.
 * Returns STATICHEX_LAYOUT_OK or the result of the first failed check.
 * out->setup_code is the device's secret: wipe *out when done with it.
 */
static inline int statichex_layout_read(const void* data, size_t size, uint8_t erased,
                                        StatichexStaticData* out) {
    const uint8_t* p = (const uint8_t*)data;
    size_t i;
    size_t end; /* bytes below it belong to the fields found so far */
    int id_ended = 0;
    out->setup_code = 0;
    out->setup_id[0] = '\0';
    out->has_verifier = 0;
    out->salt = NULL;
    out->verifier = NULL;
    out->has_payload = 0;
    for (i = 0; i < STATICHEX_LAYOUT_UUID_SIZE; ++i) out->instance_uuid[i] = 0;
    out->payload_length = 0;
    out->payload = NULL;
    if (p == NULL || size < STATICHEX_LAYOUT_SPAN_THREE_LINE) return STATICHEX_LAYOUT_NO_DATA;

    out->setup_code = statichex_layout_u32(p + STATICHEX_LAYOUT_SETUP_CODE_OFFSET);
    if (out->setup_code > STATICHEX_LAYOUT_SETUP_CODE_MAX) return STATICHEX_LAYOUT_SETUP_CODE;
    for (i = 0; i < STATICHEX_LAYOUT_SETUP_ID_SIZE; ++i) {
        const uint8_t c = p[STATICHEX_LAYOUT_SETUP_ID_OFFSET + i];
        if (c == 0)
            id_ended = 1;
        else if (id_ended)
            return STATICHEX_LAYOUT_SETUP_ID;
        out->setup_id[i] = (char)c;
    }
    out->setup_id[STATICHEX_LAYOUT_SETUP_ID_SIZE] = '\0';
    if (out->setup_id[0] == '\0') return STATICHEX_LAYOUT_SETUP_ID;

    /* The bytes from 8 to the verifier block's end or to size, whichever
       comes first: the block is present when one of its bytes is not erased. */
    if (size > STATICHEX_LAYOUT_SALT_OFFSET) {
        const size_t block_end =
            size < STATICHEX_LAYOUT_SPAN_FIVE_LINE ? size : STATICHEX_LAYOUT_SPAN_FIVE_LINE;
        out->has_verifier = !statichex_layout_erased(
            p + STATICHEX_LAYOUT_SALT_OFFSET, block_end - STATICHEX_LAYOUT_SALT_OFFSET, erased);
    }
    if (out->has_verifier) {
        if (size < STATICHEX_LAYOUT_SPAN_FIVE_LINE) return STATICHEX_LAYOUT_INCOMPLETE;
        out->salt = p + STATICHEX_LAYOUT_SALT_OFFSET;
        out->verifier = p + STATICHEX_LAYOUT_VERIFIER_OFFSET;
    }

    if (size > STATICHEX_LAYOUT_UUID_OFFSET) {
        const size_t block_end =
            size < STATICHEX_LAYOUT_PAYLOAD_OFFSET ? size : STATICHEX_LAYOUT_PAYLOAD_OFFSET;
        out->has_payload = !statichex_layout_erased(
            p + STATICHEX_LAYOUT_UUID_OFFSET, block_end - STATICHEX_LAYOUT_UUID_OFFSET, erased);
    }
    if (out->has_payload) {
        if (size < STATICHEX_LAYOUT_PAYLOAD_OFFSET) return STATICHEX_LAYOUT_INCOMPLETE;
        out->payload_length = statichex_layout_u32(p + STATICHEX_LAYOUT_PAYLOAD_LENGTH_OFFSET);
        if (!out->has_verifier) return STATICHEX_LAYOUT_INCOMPLETE;
        if (out->payload_length == 0 || out->payload_length > STATICHEX_LAYOUT_PAYLOAD_MAX) {
            return STATICHEX_LAYOUT_PAYLOAD_LENGTH;
        }
        /* payload_length <= 767, so the sum cannot wrap. */
        if (size - STATICHEX_LAYOUT_PAYLOAD_OFFSET < out->payload_length) {
            return STATICHEX_LAYOUT_INCOMPLETE;
        }
        for (i = 0; i < STATICHEX_LAYOUT_UUID_SIZE; ++i) {
            out->instance_uuid[i] =
                p[STATICHEX_LAYOUT_UUID_OFFSET + STATICHEX_LAYOUT_UUID_SIZE - 1 - i];
        }
        out->payload = p + STATICHEX_LAYOUT_PAYLOAD_OFFSET;
    }

    /* Everything below size that no field found holds must be erased: the
       gap behind the setup fields, the gap behind the verifier block, and
       whatever follows the last field. */
    end = STATICHEX_LAYOUT_SALT_OFFSET < size ? STATICHEX_LAYOUT_SALT_OFFSET : size;
    if (!statichex_layout_erased(p + STATICHEX_LAYOUT_SPAN_THREE_LINE,
                                 end - STATICHEX_LAYOUT_SPAN_THREE_LINE, erased)) {
        return STATICHEX_LAYOUT_STRAY_DATA;
    }
    if (size > STATICHEX_LAYOUT_SPAN_FIVE_LINE) {
        end = STATICHEX_LAYOUT_UUID_OFFSET < size ? STATICHEX_LAYOUT_UUID_OFFSET : size;
        if (!statichex_layout_erased(p + STATICHEX_LAYOUT_SPAN_FIVE_LINE,
                                     end - STATICHEX_LAYOUT_SPAN_FIVE_LINE, erased)) {
            return STATICHEX_LAYOUT_STRAY_DATA;
        }
    }
    if (out->has_payload) {
        end = STATICHEX_LAYOUT_SPAN_WITH_PAYLOAD(out->payload_length);
        if (!statichex_layout_erased(p + end, size - end, erased))
            return STATICHEX_LAYOUT_STRAY_DATA;
    } else if (size > STATICHEX_LAYOUT_PAYLOAD_OFFSET &&
               !statichex_layout_erased(p + STATICHEX_LAYOUT_PAYLOAD_OFFSET,
                                        size - STATICHEX_LAYOUT_PAYLOAD_OFFSET, erased)) {
        return STATICHEX_LAYOUT_STRAY_DATA;
    }
    return STATICHEX_LAYOUT_OK;
}

#ifdef __cplusplus
}
#endif

#endif /* STATICHEX_LAYOUT_H */
