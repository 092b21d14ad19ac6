#pragma once
// Two verdicts' regions compared: the same count, and each region's state, edges and figures to
// the last bit (for runs that must agree whatever the threads or the order of reads).

#include "analysis/Verdict.h"

#include <gtest/gtest.h>

namespace monodar::test {

inline void ExpectSameRegions(const VerdictResult& a, const VerdictResult& b) {
    ASSERT_EQ(a.Regions.size(), b.Regions.size());
    for (size_t k = 0; k < a.Regions.size(); ++k) {
        EXPECT_EQ(a.Regions[k].State, b.Regions[k].State) << "region " << k;
        EXPECT_EQ(a.Regions[k].StartMs, b.Regions[k].StartMs) << "region " << k;
        EXPECT_EQ(a.Regions[k].EndMs, b.Regions[k].EndMs) << "region " << k;
        EXPECT_EQ(a.Regions[k].SideDb, b.Regions[k].SideDb) << "region " << k;
        EXPECT_EQ(a.Regions[k].BalanceDb, b.Regions[k].BalanceDb) << "region " << k;
    }
}

}  // namespace monodar::test
