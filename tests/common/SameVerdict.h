#pragma once
// Two verdicts compared, for runs that must agree whatever the threads or the order of reads:
// their regions (the same count, each region's state, edges and figures to the last bit), and
// with ExpectSameVerdict also the verdict, the points' states, the length and what was read.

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

inline void ExpectSameVerdict(const VerdictResult& a, const VerdictResult& b) {
    EXPECT_EQ(a.Verdict, b.Verdict);
    EXPECT_EQ(a.PointStates, b.PointStates);
    ExpectSameRegions(a, b);
    EXPECT_EQ(a.BlockFrames, b.BlockFrames);
    EXPECT_EQ(a.ProbesRead, b.ProbesRead);
    EXPECT_EQ(a.SpansRead, b.SpansRead);
    EXPECT_EQ(a.BytesRead, b.BytesRead);
    EXPECT_EQ(a.LengthMs, b.LengthMs);
}

}  // namespace monodar::test
