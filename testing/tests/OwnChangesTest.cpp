// The judge of the tests on real files: what it lets through after a loss
// decides whether those tests can still fail.
#include <gtest/gtest.h>

#include "OwnChanges.h"

namespace {

using KivTest::OwnLinesAsSet;
using KivTest::OwnLinesInOrder;

// Both judges get the same lines, so a row where inOrder and asSet differ shows what order alone
// decides.
struct Case {
    const char* name;
    std::vector<std::string> got;
    bool lossReported;
    bool inOrder;  // OwnLinesInOrder's verdict
    bool asSet;    // OwnLinesAsSet's verdict
};

TEST(OwnChanges, ALossExcusesMissingLinesButNeitherStrangersNorDisorder) {
    const std::vector<std::string> expected = {"a", "b", "c"};
    // After a loss, {c, a} fails in order: c matches the last expected line, so the search for a
    // starts at the end. Sorted to {a, c}, it passes as a subset. {a, a} fails both, as one
    // expected line matches only once.
    const std::vector<Case> cases = {
        {"all, no loss", {"a", "b", "c"}, false, true, true},
        {"all, with a loss", {"a", "b", "c"}, true, true, true},
        {"one missing, no loss", {"a", "c"}, false, false, false},
        {"one missing after a loss", {"a", "c"}, true, true, true},
        {"none after a loss", {}, true, true, true},
        {"out of order, no loss", {"b", "a", "c"}, false, false, true},
        {"out of order after a loss", {"c", "a"}, true, false, true},
        {"a stranger after a loss", {"a", "x"}, true, false, false},
        {"one twice after a loss", {"a", "a"}, true, false, false},
        {"one more than expected", {"a", "b", "c", "c"}, true, false, false},
    };
    for (const Case& c : cases) {
        // A rejection passes where the row asks for one; the name tells which row failed.
        EXPECT_EQ(static_cast<bool>(OwnLinesInOrder(c.got, expected, c.lossReported)), c.inOrder) << c.name;
        EXPECT_EQ(static_cast<bool>(OwnLinesAsSet(c.got, expected, c.lossReported)), c.asSet) << c.name;
    }
}

TEST(OwnChanges, AFailureNamesWhatCameAndWhatWasExpected) {
    ::testing::AssertionResult result = OwnLinesInOrder({"x"}, {"a"}, false);
    // Only a part is searched for, as the message opens by saying whether a loss was reported.
    EXPECT_NE(std::string(result.message()).find("got:\n  x\nexpected:\n  a"), std::string::npos) << result.message();
}

}  // namespace
