// SPDX-License-Identifier: MIT
// The request text as a person wrote it, checked against what the library
// reads of it.
#pragma once

#include <string>
#include <string_view>

namespace statichex_tool {

// Checks a request as a person wrote it, before the library reads it: the
// library reads the first value of each line and ignores what follows, and
// chooses the form from the count of line ends, so a label-form setup code
// ("123-45-678" reads as 123), a second word, a blank line or a byte order
// mark would give another image than the one meant, or a refusal that does
// not say why. Refused: a byte order mark, a byte that is not ASCII, a zero
// byte or a control character other than tab and the carriage return
// before a line end; a blank line (but for blank lines behind a complete
// five-line request, which the library never reads); other than 3 or 5 lines (fewer than 3 is
// left to the library's own refusal); a line that holds more than its value;
// a sign before a number; a setup code of other than 8 digits; a UUID line
// not in the 8-4-4-4-12 form; a payload that is not one standard base64
// token ("=" for none). Values the library refuses clearly by itself (a
// setup ID of 5 characters, a code above 99999999) are left to it.
// On a refusal returns false with a one-line reason in *error that names
// the line and what the library would have read; it never repeats the
// digits of a setup code. On success *trivial_code tells whether the setup
// code is one that anyone would try first (is_trivial_setup_code).
[[nodiscard]] bool check_written_request(std::string_view text, std::string* error,
                                         bool* trivial_code);

}  // namespace statichex_tool
