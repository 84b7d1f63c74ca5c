#include <gtest/gtest.h>

#include "DirectoryMap.h"

namespace KivFileEvent {
namespace {

// Nothing is on disk here: every directory must be known to the map.
const MountDescriptorSource kNoDisk = [](const FilesystemId&, size_t, int&, std::string&) { return false; };

FileHandleKey Key(char id) {
    return MakeFileHandleKey("fsid-one", 1, reinterpret_cast<const unsigned char*>(&id), 1);
}

TEST(DirectoryMap, BuildsPathsFromParentsAndKeepsRemovedOnesForABoundedWhile) {
    DirectoryMap map(2);
    map.SetRoot(Key('r'), "/mnt/disk");
    map.Learn(Key('a'), Key('r'), "a");
    map.Learn(Key('b'), Key('a'), "b");
    map.Learn(Key('c'), Key('r'), "c");
    std::string path;
    ASSERT_TRUE(map.PathOf(Key('b'), kNoDisk, path));
    EXPECT_EQ(path, "/mnt/disk/a/b");

    // Learn never overrides, Place does: a later event's move applies in turn.
    map.Learn(Key('b'), Key('c'), "moved");
    ASSERT_TRUE(map.PathOf(Key('b'), kNoDisk, path));
    EXPECT_EQ(path, "/mnt/disk/a/b");
    map.Place(Key('b'), Key('c'), "moved");
    ASSERT_TRUE(map.PathOf(Key('b'), kNoDisk, path));
    EXPECT_EQ(path, "/mnt/disk/c/moved");

    // Removed directories still give their paths, the oldest forgotten first.
    map.MarkRemoved(Key('b'));
    map.MarkRemoved(Key('a'));
    EXPECT_TRUE(map.PathOf(Key('b'), kNoDisk, path));
    map.MarkRemoved(Key('c'));
    EXPECT_FALSE(map.PathOf(Key('b'), kNoDisk, path));
    ASSERT_TRUE(map.PathOf(Key('a'), kNoDisk, path));
    EXPECT_EQ(path, "/mnt/disk/a");

    // A mount root keeps its path whatever events say.
    map.Place(Key('r'), Key('a'), "loop");
    ASSERT_TRUE(map.PathOf(Key('r'), kNoDisk, path));
    EXPECT_EQ(path, "/mnt/disk");
}

TEST(DirectoryMap, StaleKnowledgeThatFormsALoopGivesNoPath) {
    DirectoryMap map;
    map.SetRoot(Key('r'), "/");
    map.Learn(Key('x'), Key('y'), "x");
    map.Learn(Key('y'), Key('x'), "y");
    std::string path;
    EXPECT_FALSE(map.PathOf(Key('x'), kNoDisk, path));
    map.Learn(Key('z'), Key('r'), "z");
    ASSERT_TRUE(map.PathOf(Key('z'), kNoDisk, path));
    EXPECT_EQ(path, "/z");
}

TEST(DirectoryMap, ClearingKeepsMountRootsAndForgettingAFilesystemKeepsOthers) {
    DirectoryMap map;
    FileHandleKey otherRoot = MakeFileHandleKey("fsid-two", 1, reinterpret_cast<const unsigned char*>("r"), 1);
    map.SetRoot(Key('r'), "/");
    map.SetRoot(otherRoot, "/other");
    map.Learn(Key('a'), Key('r'), "a");
    std::string path;
    map.ClearExceptRoots();
    EXPECT_FALSE(map.PathOf(Key('a'), kNoDisk, path));
    EXPECT_TRUE(map.PathOf(Key('r'), kNoDisk, path));
    map.ForgetFilesystem("fsid-one");
    EXPECT_FALSE(map.PathOf(Key('r'), kNoDisk, path));
    ASSERT_TRUE(map.PathOf(otherRoot, kNoDisk, path));
    EXPECT_EQ(path, "/other");
}

}  // namespace
}  // namespace KivFileEvent
