#pragma once
// File names as bytes: Linux names need not be UTF-8 and may hold any byte but '/' and NUL,
// newlines and escape sequences included. These turn a name into text that is safe to print and,
// for JSON, into text from which the exact bytes can be read back.

#include <string>
#include <string_view>

namespace monodar::cli {

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

// For JSON's fileBytes: every byte that is not part of well-formed UTF-8 as \xHH (lowercase hex)
// and every backslash doubled; everything else as it is. Reading it back: "\\" is a backslash,
// "\xHH" the byte HH.
std::string EscapedBytes(std::string_view name);

// For a line of text or a terminal: control characters as \n, \t, \r or \xHH (a C1 control,
// U+0080..U+009F, as the \xHH\xHH of its two bytes), bytes that are not part of well-formed UTF-8
// as \xHH, a backslash doubled (so that no two names print the same); everything else as it is.
std::string PrintableName(std::string_view name);

// Text for HTML, XML or WebVTT: &, < and > as character references, and with `quotes` also " and '
// (' as `apostrophe`: "&#39;" for HTML, "&apos;" for XML), so that no text can end an element or
// an attribute.
std::string EscapedMarkup(std::string_view text, bool quotes, const char* apostrophe = "&#39;");

}  // namespace monodar::cli
