// A change is reported under every mount path that shows it, and only there:
// bind mounts of whole directories and of parts of a filesystem, made before
// or while watching.
#include <gtest/gtest.h>

#include <set>

#include "DeviceTestSupport.h"

namespace KivFileEventTest {
namespace {

// A private tmpfs with <fs>/src/sub and <fs>/W; the session starts in Watch().
class BindMounts : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: bind mounts and fanotify filesystem marks";
        std::string error;
        ASSERT_TRUE(EnterPrivateMountNamespace(error)) << error;
        tmpfs = std::make_unique<PrivateTmpfs>();
        base = tmpfs->path;
        ASSERT_FALSE(base.empty());
        for (const char* dir : {"/src", "/src/sub", "/W"}) ASSERT_EQ(mkdir((base + dir).c_str(), 0755), 0);
    }
    void TearDown() override {
        for (auto point = binds.rbegin(); point != binds.rend(); ++point) umount2(point->c_str(), MNT_DETACH);
    }

    void Bind(const std::string& from, const std::string& to) {
        ASSERT_EQ(mount((base + from).c_str(), (base + to).c_str(), nullptr, MS_BIND, nullptr), 0)
            << from << " -> " << to << ": " << std::strerror(errno);
        binds.push_back(base + to);
    }
    void Watch(const std::string& dir) {
        std::string error;
        if (session.fd < 0) {
            ASSERT_TRUE(session.Start(error)) << error;
        }
        session.Watch(base + dir);
    }
    void Run(const std::vector<Step>& steps) {
        for (const Step& step : steps) ASSERT_GT(RunInChild([&] { return step(base); }), 0) << "a step failed";
    }
    // The records anywhere under the top, as a set: the order of one
    // change's paths is the backend's own.
    std::multiset<std::string> Collect(size_t count) {
        std::string error;
        auto records = session.CollectUntil(
            base, [&](const std::vector<Record>& got) { return RenderAll(got, base).size() >= count; }, error);
        EXPECT_EQ(error, "");
        std::vector<std::string> lines = RenderAll(records, base, true);
        return std::multiset<std::string>(lines.begin(), lines.end());
    }

    std::unique_ptr<PrivateTmpfs> tmpfs;
    std::string base;
    std::vector<std::string> binds;
    DeviceSession session;
};

using Set = std::multiset<std::string>;

TEST_F(BindMounts, AWatchedDirectoryThatIsItselfABindMountSeesChangesMadeThroughEitherPath) {
    Bind("/src", "/W");
    Watch("/W");
    Run({Touch("src/a"), MakeDir("W/d"), Touch("W/d/b"), Rename("src/a", "src/sub/a")});
    // The paths under src are not watched, so they are left out at the source.
    EXPECT_EQ(Collect(4), Set({"0 W/a", "7 W/d/", "0 W/d/b", "3 W/a W/sub/a"}));
}

TEST_F(BindMounts, ASubdirectoryBoundTwiceIntoTheWatchIsReportedOncePerPath) {
    ASSERT_EQ(mkdir((base + "/W/b1").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base + "/W/b2").c_str(), 0755), 0);
    Bind("/src/sub", "/W/b1");
    Bind("/src/sub", "/W/b2");
    Watch("/W");
    Run({Touch("W/b1/x"), Touch("src/sub/y"), Touch("src/z")});
    EXPECT_EQ(Collect(4), Set({"0 W/b1/x", "0 W/b2/x", "0 W/b1/y", "0 W/b2/y"}));
}

TEST_F(BindMounts, ABindMountMadeWhileWatchingIsSeenAtOnce) {
    ASSERT_EQ(mkdir((base + "/W/b3").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base + "/src/sub/old").c_str(), 0755), 0);
    Watch("/W");
    Run({Touch("src/sub/before")});
    Bind("/src/sub", "/W/b3");
    Run({Touch("src/sub/old/after"), Touch("W/b3/through")});
    // What was made before the bind was under no watched path then; the
    // watch list, which judges at reading, may still see it there. What the
    // bind brought into the watch came without events: a reader is told to
    // look again, as after a loss.
    Set got = Collect(2);
    got.erase("0 W/b3/before");
    EXPECT_EQ(got, Set({"999", "0 W/b3/old/after", "0 W/b3/through"}));
    // Unmounted while watching: its path is gone, which is told the same
    // way, and the rest goes on.
    ASSERT_EQ(umount2((base + "/W/b3").c_str(), 0), 0) << "kept busy: " << std::strerror(errno);
    binds.clear();
    Run({Touch("src/sub/unbound"), Touch("W/plain")});
    EXPECT_EQ(Collect(1), Set({"999", "0 W/plain"}));
}

TEST(BindMountsOfATmpfs, ATmpfsMountedAtTwoPlacesIsReportedUnderTheWatchedOne) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: bind mounts and fanotify filesystem marks";
    std::string error;
    ASSERT_TRUE(EnterPrivateMountNamespace(error)) << error;
    PrivateTmpfs first;
    TempDir second;
    ASSERT_FALSE(first.path.empty());
    ASSERT_EQ(mount(first.path.c_str(), second.path.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    DeviceSession session;
    ASSERT_TRUE(session.Start(error)) << error;
    session.Watch(second.path);
    ASSERT_GT(RunInChild([&] { return WriteFile(first.path + "/f", "") && WriteFile(second.path + "/g", ""); }), 0);
    auto records = session.CollectUntil(
        "", [&](const std::vector<Record>& got) { return RenderAll(got, second.path).size() >= 2; }, error);
    std::vector<std::string> lines;
    for (const Record& record : records)
        if (DeviceSession::Touches(record, first.path) || DeviceSession::Touches(record, second.path))
            lines.push_back(Render(record, second.path));
    EXPECT_EQ(lines, std::vector<std::string>({"0 f", "0 g"}));
    umount2(second.path.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace KivFileEventTest
