// Adddirs on the raw protocol whose path could never match an event's: the
// grabber refuses each with its reason, rather than keeping a watch that
// would stay quiet for ever, and takes the ones that can match.

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "GrabberUnderTest.h"
#include "ScratchFiles.h"

namespace {

constexpr int ADDDIR = 1, REMOVEDIR = 2;

// The reply expected for a refused adddir is a REMOVEDIR that repeats the watch's path, flag and
// cookie and carries the reason in the path field; event and second path keep their defaults.
std::string Refusal(const std::wstring& path, bool recursive, unsigned long long cookie, const std::string& reason) {
    MessageFields fields;
    fields.type = REMOVEDIR;
    fields.watchPath = path;
    fields.recursive = recursive;
    fields.cookie = cookie;
    fields.path = reason;
    return MessageText(fields);
}

TEST(WatchPath, OneThatCanNeverMatchIsRefusedWithTheReason) {
    KivTest::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    ASSERT_TRUE(KivTest::WriteFile(dir.path + "/file", ""));
    // Widened byte by byte, which keeps the path intact only while it is plain ASCII.
    const std::wstring scratch(dir.path.begin(), dir.path.end());
    struct Case {
        const char* name;
        std::wstring path;
        bool recursive;
        std::string reason;  // empty: taken
    };
    // The NUL row gives its length, 4, because a plain literal would end at the NUL and leave
    // "/w". The two "/w/" rows differ only in the flag, which decides between refused and taken.
    const std::vector<Case> cases = {
        {"relative", L"w/x", true, "the path is relative: events carry absolute paths"},
        {"dot", L"/w/./x", true, "the path has a '.' component: events carry canonical paths"},
        {"dot-dot", L"/w/../x", true, "the path has a '..' component: events carry canonical paths"},
        {"double slash", L"/w//x", true, "the path has an empty ('//') component: events carry canonical paths"},
        {"NUL inside", std::wstring(L"/w\0x", 4), true, "the path holds a NUL byte, which no file name can"},
        {"trailing slash without recursion", L"/w/", false,
         "the path ends in '/', which without recursion matches no event's path"},
        {"root without recursion", L"/", false,
         "the path ends in '/', which without recursion matches no event's path"},
        {"regular file", scratch + L"/file", true, "it is not a directory"},
        {"trailing slash with recursion", L"/w/", true, ""},
        {"not there yet", scratch + L"/later", false, ""},
        {"the whole system", L"", true, ""},
    };
    // One grabber serves the rows in turn, so a stray extra reply would surface in the next row.
    GrabberUnderTest grabber;
    ASSERT_TRUE(grabber.Started());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // The cookie ties a reply to its row: the regular file, at index 7, must come back with
        // 507.
        ASSERT_TRUE(grabber.SendControl(ADDDIR, c.path, c.recursive, 500 + i));
        // Without this wait, finding no event below could just mean that the adddir was not
        // handled yet.
        ASSERT_TRUE(grabber.Sync());
        if (c.reason.empty()) {
            EXPECT_FALSE(grabber.EventWaiting()) << "a watch that took gets no reply";
            continue;
        }
        std::string payload;
        ASSERT_TRUE(grabber.NextEvent(payload));
        EXPECT_EQ(payload, Refusal(c.path, c.recursive, 500 + i, c.reason));
    }
}

}  // namespace
