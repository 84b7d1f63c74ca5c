/*
 * Checks how mount table text is decoded: UnescapeMountField on single fields, then
 * ParseMountTable on a whole table, whose bad lines must vanish without disturbing the good ones
 * around them.
 */
#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include "MountTable.h"

namespace KivFileEvent {
namespace {

TEST(MountTable, UnescapesTheFourEscapesAndKeepsOtherBackslashes) {
    // Each octal escape stands for one byte, so \303\251 becomes the two bytes of a single UTF-8
    // character.
    struct Case {
        const char* field;
        const char* expected;
    } cases[] = {
        {"/plain", "/plain"},
        {"/with\\040space", "/with space"},
        {"/tab\\011and\\012newline", "/tab\tand\nnewline"},
        {"/back\\134slash", "/back\\slash"},
        {"/not\\08escape", "/not\\08escape"},  // 8 is no octal digit
        {"/short\\04", "/short\\04"},          // cut off at the end
        {"/trailing\\", "/trailing\\"},
        {"/utf8\\303\\251", "/utf8\xc3\xa9"},
    };
    for (const Case& c : cases) EXPECT_EQ(UnescapeMountField(c.field), c.expected) << c.field;
}

TEST(MountTable, ParsesFieldsAroundOptionalOnesAndSkipsMalformedLines) {
    // The good lines have one, no and two optional fields before the lone dash, so the filesystem
    // type has no fixed position. Entry 62 lacks the dash and 63 has a relative mount point. The
    // last line has no newline and must still count.
    std::string text =
        "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
        "61 28 0:52 /sub /mnt/bind\\040dir rw - tmpfs tmpfs rw\n"
        "62 28 0:53 / /no/separator rw ext4 /dev/x rw\n"
        "garbage\n"
        "63 28 8:1 / relative rw - vfat /dev/sda1 rw\n"
        "64 28 8:17 / /media/usb rw master:3 propagate_from:2 - exfat /dev/sdb1 rw";
    std::vector<MountEntry> mounts = ParseMountTable(text);
    // Fatal on failure, because the checks below index three entries.
    ASSERT_EQ(mounts.size(), 3u);
    EXPECT_EQ(mounts[0].mountId, 28);
    EXPECT_EQ(mounts[0].device, makedev(254, 0));
    EXPECT_EQ(mounts[0].mountPoint, "/");
    EXPECT_EQ(mounts[0].filesystemType, "ext4");
    EXPECT_EQ(mounts[1].root, "/sub");
    EXPECT_EQ(mounts[1].mountPoint, "/mnt/bind dir");
    EXPECT_EQ(mounts[1].filesystemType, "tmpfs");
    EXPECT_EQ(mounts[2].mountPoint, "/media/usb");
    EXPECT_EQ(mounts[2].filesystemType, "exfat");
    EXPECT_EQ(mounts[2].device, makedev(8, 17));
}

}  // namespace
}  // namespace KivFileEvent
