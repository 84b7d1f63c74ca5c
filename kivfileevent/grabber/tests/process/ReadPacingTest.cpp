#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "ReadPacing.h"

namespace {

// One read: how long after the one before it came, what it found, and the
// hold it must be followed by.
struct Read {
    int afterUs;
    int records;
    int holdUs;
};

struct PacingCase {
    const char* name;
    int boundUs;
    std::vector<Read> reads;
};

std::ostream& operator<<(std::ostream& stream, const PacingCase& testCase) {
    return stream << testCase.name;
}

class Pacing : public ::testing::TestWithParam<PacingCase> {};

TEST_P(Pacing, HoldsOnlyWhileABurstLasts) {
    ReadPacing pacing(GetParam().boundUs);
    int64_t now = 1000000;
    int index = 0;
    for (const Read& read : GetParam().reads) {
        now += read.afterUs;
        EXPECT_EQ(pacing.AfterRead(read.records, now), read.holdUs) << "read " << index;
        ++index;
    }
}

constexpr int kBound = ReadPacing::DEFAULT_LATENCY_US;

INSTANTIATE_TEST_SUITE_P(
    Cases, Pacing,
    ::testing::Values(
        // 5,000 changes a second, read one by one: never held.
        PacingCase{"SteadyTrickle", kBound, {{200, 1, 0}, {200, 1, 0}, {200, 1, 0}, {200, 1, 0}}},
        // A read late by a scheduling hiccup finds two, but not at a burst's rate.
        PacingCase{"TwoAfterAPause", kBound, {{200, 1, 0}, {400, 2, 0}, {200, 1, 0}}},
        // The first read after a quiet while cannot tell a burst from a pair.
        PacingCase{"FirstReadAfterQuiet", kBound, {{5000000, 3, 0}, {20, 4, 100}}},
        PacingCase{"BurstGrowsToTheBound",
                   kBound,
                   {{100, 1, 0},
                    {20, 5, 100},
                    {120, 10, 200},
                    {220, 10, 400},
                    {420, 20, 800},
                    {820, 40, 1000},
                    {1020, 40, 1000},
                    {1020, 40, 1000}}},
        // Once the rate falls the hold ends, and a new burst starts small again.
        PacingCase{"BurstEndsAndAnotherBegins",
                   kBound,
                   {{100, 1, 0}, {20, 5, 100}, {120, 10, 200}, {220, 2, 0}, {30, 3, 100}, {120, 10, 200}}},
        // A backlog is read on at once, and the burst it is part of goes on.
        PacingCase{"BacklogReadOnAtOnce",
                   kBound,
                   {{100, 1, 0}, {20, 5, 100}, {120, 300, 0}, {10, 300, 0}, {10, 10, 200}, {220, 10, 400}}},
        PacingCase{"BoundZeroNeverHolds", 0, {{100, 1, 0}, {20, 5, 0}, {20, 10, 0}, {20, 60, 0}}},
        PacingCase{"BoundBelowTheFirstHold", 30, {{100, 1, 0}, {20, 5, 30}, {50, 10, 30}}},
        PacingCase{"NothingFoundEndsTheHold", kBound, {{100, 1, 0}, {20, 5, 100}, {120, 0, 0}, {10, 5, 100}}}),
    [](const ::testing::TestParamInfo<PacingCase>& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace
