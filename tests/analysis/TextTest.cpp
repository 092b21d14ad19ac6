// The count as typed into the count field, and the factor as shown in its field.

#include "analysis/Text.h"

#include <gtest/gtest.h>

#include <string>

using namespace monodar;

namespace {

struct CountCase {
    const char* Text;
    uint32_t Value;
};

const CountCase kCounts[] = {
    {"50", 50},
    {"50 pairs", 50},
    {"  50", 50},
    {"\t7", 7},
    {"+7", 7},
    {"050", 50},
    {"12abc", 12},
    {"1e3", 1},
    {"$20", 32},
    {"$ff", 255},
    {"0x1F", 31},
    {"0X1f", 31},
    {"0x1G", 1},
    {"-$10", 4294967280u},
    {"abc", 0},
    {"", 0},
    {"   ", 0},
    {"0x", 0},
    {"$", 0},
    {"$g", 0},
    {"-", 0},
    {"- 5", 0},
    {"+-5", 0},
    {"-0", 0},
    {"x10", 0},
    {"-1", 4294967295u},
    {"-50", 4294967246u},
    {"2000", 2000},
    {"2001", 2001},
    {"2147483647", 2147483647u},
    {"2147483648", 214748364u},  // the digit that would overflow ends the number
    {"-2147483648", 2147483648u},
    {"-2147483649", 4080218932u},  // -214748364 wrapped
    {"99999999999", 999999999u},
    {"$7FFFFFFF", 2147483647u},
    {"$80000000", 134217728u},    // $8000000
    {"-$FFFFFFFF", 4026531841u},  // -$FFFFFFF wrapped
};

TEST(ReadCount, Table) {
    for (const auto& c : kCounts) EXPECT_EQ(ReadCount(c.Text), c.Value) << '"' << c.Text << '"';
}

// Whatever the entry, a count that is not 0..2000 as written never comes out as a small count.
TEST(ReadCount, HugeAndNegativeEntriesNeverBecomeSmall) {
    for (const char* text :
         {"-1", "-2000", "-4294967295", "-4294967296", "4294967297", "4294967296", "$100000001",
          "0x100000001", "-$FFFFFFFF", "-0x80000001", "99999999999999999999"})
        EXPECT_GT(ReadCount(text), 2000u) << text;
}

struct FactorCase {
    double Value;
    const char* Text;
};

const FactorCase kFactors[] = {
    {54.25, "54.3"},             // 32767 / 604: a true half goes up
    {32767.0 / 32768.0, "1.0"},  // the factor of a full-scale negative sample
    {32767.0, "32767.0"},
    {1.0, "1.0"},
    {0.0, "0.0"},
    {2.25, "2.3"},  // half up, not half to even
    {2.35, "2.4"},  // 2.35000000000000009...
    {9.95, "9.9"},  // 9.94999999999999929...: below the half
    {0.95, "0.9"},  // 0.94999999999999996...
    {0.05, "0.1"},  // 0.05000000000000000277...
    {0.04, "0.0"},
    {99.95, "100.0"},  // 99.9500000000000028...: the carry adds a digit
    {99.99, "100.0"},
    {32767.0 / 3.0, "10922.3"},
    {32767.0 / 6.0, "5461.2"},
    {32767.0 / 9999.0, "3.3"},
    {1e20, "100000000000000000000.0"},  // more integer digits than the expansion has
};

TEST(FactorText, Table) {
    for (const auto& c : kFactors) EXPECT_EQ(FactorText(c.Value), c.Text) << c.Value;
}

}  // namespace
