/* SPDX-License-Identifier: MIT */
/*
 * statichex: the static data of one device as Intel HEX.
 *
 * One function, GenStaticHexStr, reads a short request from a caller-owned
 * text buffer and overwrites the same buffer with the Intel HEX records that
 * place the device's static data at fixed offsets from a base address.
 */
#ifndef STATICHEX_H
#define STATICHEX_H

#include <stdint.h>

/*
 * On Windows the library is statichex.dll (x64 and x86) with its import
 * library; it exports this one function by its plain name, so that
 * GetProcAddress(module, "GenStaticHexStr") finds it on both architectures.
 * On x86 the function uses the default C calling convention, cdecl (the
 * caller removes the arguments): declare a function pointer to it without
 * __stdcall/WINAPI, and build callers without a different default
 * convention (MSVC /Gz or /Gr). Code that links the library's objects
 * statically rather than through the DLL defines STATICHEX_STATIC.
 */
#if defined(_WIN32)
#if defined(STATICHEX_BUILDING)
#define STATICHEX_API __declspec(dllexport)
#elif defined(STATICHEX_STATIC)
#define STATICHEX_API
#else
#define STATICHEX_API __declspec(dllimport)
#endif
#else
#define STATICHEX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * GenStaticHexStr's result codes by name (described below). Each stands for
 * a line of the request when the request is refused and for the record of
 * the same rank when the output did not fit.
 */
enum StaticHexResult {
    STATICHEX_REFUSED = -1,           /* the request as a whole, or no verifier */
    STATICHEX_BASE_ADDRESS = -2,      /* line 1, the 64 KiB rule; extended address record */
    STATICHEX_SETUP_CODE = -3,        /* line 2; setup record */
    STATICHEX_SETUP_ID = -4,          /* line 3; a verifier block record */
    STATICHEX_INSTANCE_UUID = -5,     /* line 4; instance UUID record */
    STATICHEX_PAYLOAD = -6,           /* line 5; payload length record */
    STATICHEX_PAYLOAD_RECORD = -7,    /* a payload record */
    STATICHEX_END_OF_FILE_RECORD = -8 /* end-of-file record */
};

/*
 * GenStaticHexStr(buffer, length)
 *
 * buffer holds a zero-terminated request; length is the size of the whole
 * writable buffer in bytes. The function reads the request, then replaces
 * the buffer's content with Intel HEX text. It never reads or writes outside
 * buffer[0..length-1], keeps no state between calls, and may run on several
 * threads at once with different buffers.
 *
 * THE REQUEST. Lines end in a newline byte (0x0A); a carriage return before
 * it is white space and does no harm. The form is chosen by the number of
 * newline bytes among ALL length bytes, also those behind the request's
 * terminating zero:
 *   0 or 1 newline bytes  refused with -1
 *   2 or 3                three-line form: lines 1 to 3
 *   4 or more             five-line form: lines 1 to 5
 *
 *   line 1  base address, hexadecimal ("%X": optional sign, optional 0x,
 *           which must be followed by a digit: "0x" alone is refused)
 *   line 2  setup code, decimal, 0 to 99999999 (e.g. 12345678 is the
 *           password "123-45-678")
 *   line 3  setup ID: one token of 1 to 4 non-blank characters
 *   line 4  instance UUID, 8-4-4-4-12 hexadecimal digits, either case
 *           (five-line form)
 *   line 5  payload: one standard base64 token of at most 1023 characters,
 *           padding optional, decoding ends at the first "=" (five-line form)
 *
 * Each line is read by a formatted scan starting at the line's first byte:
 * leading white space (newlines included) is skipped, so an empty line 1
 * takes the base address from line 2, and line 2 is then read again for the
 * setup code. Text after a value on the same line is ignored. Lines 1, 2
 * and 4 must end in a newline before the request's terminating zero, line 3
 * too in the five-line form; line 5 need not. A number that does not fit 32
 * bits is refused rather than wrapped ("4294967296" is no setup code). A
 * token that is too long is refused, never cut (a 5-character setup ID
 * gives -4).
 *
 * THE OUTPUT, placed from the base address (the image never leaves the base
 * address's 64 KiB segment; see -2):
 *   0x000  4 bytes    setup code, 32-bit, least significant byte first
 *   0x004  4 bytes    setup ID, zero-padded when shorter than 4 characters
 *   0x100  16 bytes   SRP salt, freshly drawn (five-line form)
 *   0x110  384 bytes  SRP-6a verifier, big-endian (five-line form)
 *   0x300  16 bytes   instance UUID, reverse of its text order: the last
 *                     pair of the text first (five-line form, payload of
 *                     1 byte or more)
 *   0x310  4 bytes    payload length, least significant byte first (same)
 *   0x314  n bytes    decoded payload (same)
 * as one extended linear address record (the base's upper 16 bits), data
 * records of at most 16 bytes at address (base + offset) AND 0xFFFF, and the
 * end-of-file record ":00000001FF"; uppercase digits, each record ending in a
 * single newline byte, no carriage return.
 *
 * BUFFER SIZES. The text takes 56 characters in the three-line form, 1156
 * in the five-line form with an empty payload, 1220 + 2n + 12*ceil(n/16)
 * with a payload of n bytes, at most 3330 (n = 767). The buffer must be at
 * least one byte longer than the text: 57, 1157, 3331 bytes. A 4096-byte
 * buffer always suffices.
 *
 * RESULT. On success, the number of characters of text now at the start of
 * the buffer (56 or more); it equals the index of the first zero byte and
 * every byte behind the text is zero. Otherwise a negative code. A refused
 * request leaves all length bytes exactly as they were; an output that does
 * not fit leaves the complete records written so far followed by zeros (the
 * request is gone); the codes -2 to -6 stand for either, and only whether
 * the buffer changed tells them apart.
 *
 *   code  request refused, buffer unchanged       output did not fit
 *   -1    null buffer; length <= 0; fewer than 2  -
 *         newline bytes; no zero byte among the
 *         length bytes; no verifier block could
 *         be computed (a message was printed)
 *   -2    line 1: no hexadecimal number of 32     extended linear address
 *         bits, or no newline; the image would    record
 *         cross a 64 KiB boundary: (base AND
 *         0xFFFF) + last offset > 0xFFFF, the
 *         last offset being 0x007 (three-line),
 *         0x28F (five-line, empty payload),
 *         0x313 + n (payload of n bytes); so
 *         low 16 bits up to 0xFFF8, 0xFD70 and
 *         0xF9ED (n = 767) always fit
 *   -3    line 2: no decimal number of 32 bits,   setup record
 *         no newline, or a code outside 0 to
 *         99999999
 *   -4    line 3: no token, or one of more than   a verifier block record
 *         4 characters; five-line form: no
 *         newline
 *   -5    line 4: not 16 pairs of hexadecimal     instance UUID record
 *         digits in the UUID form, or no newline
 *   -6    line 5: no token, a token of more than  payload length record
 *         1023 characters, or a byte outside the
 *         base64 alphabet
 *   -7    -                                       a payload record
 *   -8    -                                       end-of-file record
 *
 * The request is checked in line order; the 64 KiB check comes after all
 * lines are read (it depends on the payload length) and before any verifier
 * is computed. The five-line form computes the SRP-6a salt and verifier of
 * the setup code; should that fail, one short message is printed on
 * standard output (no line end) and the request is refused with -1.
 * Nothing else is ever printed.
 *
 * The setup code, its password, the salt and the payload live only on the
 * call's stack and are wiped before the function returns.
 */
STATICHEX_API int32_t GenStaticHexStr(char* buffer, int32_t length);

#ifdef __cplusplus
}
#endif

#endif
