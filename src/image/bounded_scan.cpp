// SPDX-License-Identifier: MIT
#include "image/image.h"

#include <cstdarg>

namespace {

// The text as the scan sees it: it ends at length bytes or at the first zero
// byte, whichever comes first. Every read goes through at_end()/peek(), so no
// byte at or behind text[length] is ever touched.
struct ScanText {
    const char* text;
    size_t length;
    size_t pos;

    bool at_end() const { return pos >= length || text[pos] == '\0'; }
    unsigned char peek() const { return static_cast<unsigned char>(text[pos]); }
    // The byte ahead of the cursor by k, or 0 when that lies behind the end.
    unsigned char peek_ahead(size_t k) const {
        for (size_t i = 0; i <= k; ++i) {
            if (pos + i >= length || text[pos + i] == '\0') return 0;
        }
        return static_cast<unsigned char>(text[pos + k]);
    }
};

bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void skip_space(ScanText& in) {
    while (!in.at_end() && is_space(in.peek())) ++in.pos;
}

// Value of c as a digit of the given base (10 or 16), or -1.
int digit_value(unsigned char c, int base) {
    int v = -1;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    return v < base ? v : -1;
}

enum class Step { assigned, matching_failure, input_failure };

// Reads [sign][0x]digits within budget characters (0: unbounded). The
// magnitude is accumulated in 64 bits and stops growing once it passes
// limit, which is at most 2^32 - 1 + 1: one more digit multiplies by at
// most 16, so 16 * 2^32 + 15 < 2^64 and the accumulator cannot wrap.
Step scan_number(ScanText& in, size_t width, int base, uint64_t positive_limit,
                 uint64_t negative_limit, bool& negative, uint64_t& magnitude) {
    skip_space(in);
    if (in.at_end()) return Step::input_failure;
    size_t budget = width == 0 ? SIZE_MAX : width;
    negative = false;
    if (in.peek() == '+' || in.peek() == '-') {
        negative = in.peek() == '-';
        ++in.pos;
        --budget;
    }
    // The number is read greedily with one character of look-ahead: after a
    // "0", an 'x' can still continue it (towards "0x1F"), so it is taken as
    // the prefix whenever the width leaves room for both characters. When no
    // hexadecimal digit follows within the width, the text read ("0x") is
    // no number: a matching failure, as for a sign without digits. "0" with
    // anything else behind it, or a width of 1, reads as the number 0.
    if (base == 16 && budget >= 2 && !in.at_end() && in.peek() == '0' &&
        (in.peek_ahead(1) == 'x' || in.peek_ahead(1) == 'X')) {
        in.pos += 2;
        budget -= 2;
    }
    const uint64_t limit = negative ? negative_limit : positive_limit;
    bool any_digit = false;
    bool overflow = false;
    magnitude = 0;
    while (budget > 0 && !in.at_end()) {
        const int d = digit_value(in.peek(), base);
        if (d < 0) break;
        any_digit = true;
        if (!overflow) {
            magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
            overflow = magnitude > limit;
        }
        ++in.pos;
        --budget;
    }
    if (!any_digit || overflow) return Step::matching_failure;
    return Step::assigned;
}

int scan(ScanText in, const char* format, va_list args) {
    int assigned = 0;
    // The C rule: end of text before the first conversion gives -1, later
    // the count so far.
    const auto input_failure = [&assigned] { return assigned > 0 ? assigned : -1; };

    for (const char* f = format; *f != '\0';) {
        const unsigned char fc = static_cast<unsigned char>(*f);
        if (is_space(fc)) {
            skip_space(in);
            ++f;
            continue;
        }
        if (fc != '%' || f[1] == '%') {
            if (fc == '%') {
                skip_space(in);
                ++f;
            }
            if (in.at_end()) return input_failure();
            if (in.peek() != static_cast<unsigned char>(*f)) return assigned;
            ++in.pos;
            ++f;
            continue;
        }
        ++f;
        size_t width = 0;
        while (*f >= '0' && *f <= '9') {
            const size_t d = static_cast<size_t>(*f - '0');
            width = width > (SIZE_MAX - d) / 10 ? SIZE_MAX : width * 10 + d;
            ++f;
        }
        const char conversion = *f;
        if (conversion == '\0') return assigned;
        ++f;

        if (conversion == 'X' || conversion == 'x') {
            uint32_t* out = va_arg(args, uint32_t*);
            bool negative = false;
            uint64_t magnitude = 0;
            const Step step =
                scan_number(in, width, 16, UINT32_MAX, UINT32_MAX, negative, magnitude);
            if (step == Step::input_failure) return input_failure();
            if (step == Step::matching_failure) return assigned;
            // Negation modulo 2^32, as unsigned conversion of a negated value.
            const uint32_t value = static_cast<uint32_t>(magnitude);
            *out = negative ? 0u - value : value;
            ++assigned;
        } else if (conversion == 'd') {
            int32_t* out = va_arg(args, int32_t*);
            bool negative = false;
            uint64_t magnitude = 0;
            const Step step = scan_number(in, width, 10, uint64_t{INT32_MAX},
                                          uint64_t{INT32_MAX} + 1, negative, magnitude);
            if (step == Step::input_failure) return input_failure();
            if (step == Step::matching_failure) return assigned;
            // magnitude <= 2^31 here; -2^31 is formed in 64 bits before the
            // narrowing, so no signed overflow occurs.
            const int64_t value =
                negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
            *out = static_cast<int32_t>(value);
            ++assigned;
        } else if (conversion == 's') {
            char* out = va_arg(args, char*);
            const size_t size = va_arg(args, size_t);
            skip_space(in);
            if (in.at_end()) return input_failure();
            const size_t start = in.pos;
            size_t budget = width == 0 ? SIZE_MAX : width;
            while (budget > 0 && !in.at_end() && !is_space(in.peek())) {
                ++in.pos;
                --budget;
            }
            const size_t token = in.pos - start;
            if (size == 0 || token > size - 1) return assigned;
            for (size_t i = 0; i < token; ++i) out[i] = in.text[start + i];
            out[token] = '\0';
            ++assigned;
        } else {
            return assigned;
        }
    }
    return assigned;
}

}  // namespace

int bounded_scan(const char* text, size_t length, const char* format, ...) {
    if (format == nullptr) return -1;
    ScanText in{text, text == nullptr ? 0 : length, 0};
    va_list args;
    va_start(args, format);
    const int result = scan(in, format, args);
    va_end(args);
    return result;
}
