#pragma once
// Text conversions of the analysis: the pair count typed by the user, the factor shown.

#include <cstdint>
#include <string>

namespace monodar {

// Reads an integer the way the count field is read: leading blanks skipped, optional sign,
// decimal digits or hex after "$", "0x" or "0X"; stops at the first character that does not
// fit (or that would overflow) and keeps the value read so far. Negative values wrap to
// unsigned 32 bits. "50 pairs" -> 50, "$20" -> 32, "abc" and "" -> 0.
uint32_t ReadCount(const std::string& text);

// The normalisation factor with one decimal: digits from an 18-significant-digit expansion,
// rounded half up at the first decimal. 54.25 -> "54.3", 32767/32768 -> "1.0".
std::string FactorText(double factor);

}  // namespace monodar
