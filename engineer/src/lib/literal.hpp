#pragma once
// A text written as a quoted literal for the operator to read: `"a\"b\n"`, with invisible and
// combining characters spelt as \u{hex} so that what is confirmed is what will be sent.
#include <string>
#include <string_view>

namespace hv::engineer {

// Between double quotes; `"` and `\` get a backslash; newline, carriage return, tab and NUL are
// \n \r \t \0; control, format, surrogate, private-use, unassigned code points, line, paragraph
// and space separators other than U+0020, and grapheme-extending marks are \u{hex} (lower case);
// everything else stands as it is. Bytes that are not UTF-8 read as U+FFFD.
std::string debug_literal(std::string_view text);

}  // namespace hv::engineer
