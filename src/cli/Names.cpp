/*
 * Turns arbitrary bytes into text for JSON, terminals and markup. SequenceLength drives the UTF-8
 * check and both backslash escapers: they ask it for the length at the current position and step
 * on by that much. On 0 the check gives up, while the escapers write that one byte as hex and try
 * again at the next. EscapedMarkup does without it and passes malformed bytes through unchanged.
 */
#include "cli/Names.h"

#include <cstdint>

namespace monodar::cli {
namespace {

// The length of the well-formed UTF-8 sequence at text[i], or 0 when none starts there (the
// table of well-formed byte sequences of the Unicode standard, chapter 3).
size_t SequenceLength(std::string_view text, size_t i) {
    // Past the end this gives 0, which lies in no continuation range, so a sequence cut off by the
    // end of the text counts as malformed.
    const auto byte = [&](size_t k) { return i + k < text.size() ? uint8_t(text[i + k]) : uint8_t(0); };
    const auto in = [](uint8_t b, uint8_t lo, uint8_t hi) { return b >= lo && b <= hi; };
    const uint8_t b0 = byte(0);
    if (b0 < 0x80) return 1;
    // 0xC0 and 0xC1 could only start overlong forms, so they fall through to the final 0, like
    // stray continuation bytes.
    if (in(b0, 0xC2, 0xDF)) return in(byte(1), 0x80, 0xBF) ? 2 : 0;
    if (in(b0, 0xE0, 0xEF)) {
        const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        const uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
        return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
    }
    if (in(b0, 0xF0, 0xF4)) {
        const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;  // no overlong forms
        const uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
        return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

void AppendHex(std::string& out, uint8_t b) {
    static constexpr char Digits[] = "0123456789abcdef";
    out += "\\x";
    out += Digits[b >> 4];
    out += Digits[b & 15];
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = SequenceLength(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string EscapedBytes(std::string_view name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        const size_t n = SequenceLength(name, i);
        if (n == 0) {
            // Consumes a single byte, so a good character after a broken lead byte survives: E2 41
            // gives \xe2 and then A.
            AppendHex(out, uint8_t(name[i++]));
        } else if (name[i] == '\\') {
            out += "\\\\";
            ++i;
        } else {
            out.append(name, i, n);
            i += n;
        }
    }
    return out;
}

std::string PrintableName(std::string_view name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        const size_t n = SequenceLength(name, i);
        const auto b = uint8_t(name[i]);
        if (n == 1 && (b < 0x20 || b == 0x7F)) {
            if (b == '\n')
                out += "\\n";
            else if (b == '\t')
                out += "\\t";
            else if (b == '\r')
                out += "\\r";
            else
                AppendHex(out, b);
        } else if (n == 2 && b == 0xC2 && uint8_t(name[i + 1]) < 0xA0) {  // C1 control
            // A length of 2 guarantees that name[i + 1] exists. U+0085, the bytes C2 85, becomes
            // \xc2\x85.
            AppendHex(out, b);
            AppendHex(out, uint8_t(name[i + 1]));
        } else if (n == 0) {
            AppendHex(out, b);
        } else if (b == '\\') {  // doubled, so that a name holding "\xe9" is not the byte 0xE9
            out += "\\\\";
        } else {
            out.append(name, i, n);
        }
        // A malformed byte has length 0 but must still advance the loop, or it would never end.
        i += n == 0 ? 1 : n;
    }
    return out;
}

std::string EscapedMarkup(std::string_view text, bool quotes, const char* apostrophe) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the ampersands of inserted references are not escaped again.
    // Going byte by byte cannot split a character, since multi-byte UTF-8 holds no ASCII bytes.
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += quotes ? "&quot;" : "\"";
                break;
            case '\'':
                out += quotes ? apostrophe : "'";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace monodar::cli
