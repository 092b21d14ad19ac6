#include "analysis/Text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace monodar {
namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

uint32_t ReadCount(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    unsigned base = 10;
    if (i < text.size() && text[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // The magnitude stays inside the signed 32-bit range; a digit that would leave it ends the
    // number. So a huge entry stays huge (a prefix of it), and every negative entry other than
    // 0 wraps to 2^31 or more, never to a small count.
    const uint64_t limit = negative ? 0x80000000u : 0x7fffffffu;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const int d =
            base == 16 ? HexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
        if (d < 0) break;
        const uint64_t next = value * base + uint64_t(d);
        if (next > limit) break;
        value = next;
    }
    return negative ? uint32_t(0u - uint32_t(value)) : uint32_t(value);
}

std::string FactorText(double factor) {
    if (std::isnan(factor)) return "NAN";
    if (std::isinf(factor)) return factor < 0 ? "-INF" : "INF";

    // 18 significant digits, as the extended-precision formatter produces them.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17e", factor);
    const char* p = buf;
    const bool negative = *p == '-';
    if (negative) ++p;
    std::vector<int> digits;  // the 18 significant digits
    for (; *p && *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9') digits.push_back(*p - '0');
    const int exponent = *p == 'e' ? std::atoi(p + 1) : 0;

    // Keep the digits down to the first decimal, i.e. the value times ten as an integer, and
    // round half up on the digit after it.
    const int keep = exponent + 2;
    auto digitAt = [&](int j) { return j >= 0 && j < int(digits.size()) ? digits[size_t(j)] : 0; };
    std::vector<int> kept;
    for (int j = 0; j < keep; ++j) kept.push_back(digitAt(j));
    if (keep >= 0 && digitAt(keep) >= 5) {
        int j = int(kept.size()) - 1;
        for (; j >= 0 && kept[size_t(j)] == 9; --j) kept[size_t(j)] = 0;
        if (j >= 0)
            ++kept[size_t(j)];
        else
            kept.insert(kept.begin(), 1);
    }
    while (kept.size() < 2) kept.insert(kept.begin(), 0);
    size_t first = 0;
    while (first + 2 < kept.size() && kept[first] == 0) ++first;

    std::string text;
    bool allZero = true;
    for (int d : kept) allZero = allZero && d == 0;
    if (negative && !allZero) text += '-';
    for (size_t j = first; j + 1 < kept.size(); ++j) text += char('0' + kept[j]);
    text += '.';
    text += char('0' + kept.back());
    while (text.size() < 2) text.insert(text.begin(), ' ');  // right-aligned, at least 2 wide
    return text;
}

}  // namespace monodar
