/*
 * Checks how packed kernel event records become messages for the parent. Tests build a batch with
 * RecordBatch, run it through EventDecoder::DecodeBatch and compare the messages handed to the
 * callback, reduced to Sent, with an expected list in order. Most cases are rows of tables that
 * share one parameterized test and one pair of watches, a recursive and a flat one. The later
 * tests cover what a table row cannot show: the count of records walked, batches cut short,
 * delivery through a real pipe, and where GetPath leaves its cursor.
 */
#include "EventDecoder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "MsgComm.h"
#include "ProcessPipeCommunication.h"
#include "RecordBatch.h"
#include "WatchRefusal.h"

namespace {

using namespace KivFileEvent;

// Type numbers as they stand in a record, not the EventType values of a message. The two do not
// map one to one: DELETE becomes FileDeleted or DirDeleted by the record's mode, and STAT_CHANGED,
// EXCHANGE, FINDER_INFO and CHOWN become no message at all.
constexpr int32_t CREATE_FILE = 0, DELETE = 1, STAT_CHANGED = 2, RENAME = 3, CONTENT_MODIFIED = 4, EXCHANGE = 5,
                  FINDER_INFO = 6, CREATE_DIR = 7, CHOWN = 8, EVENTS_DROPPED = 999;
constexpr uint32_t FILE_MODE = RecordBatch::REGULAR_FILE;
constexpr uint32_t DIR_MODE = RecordBatch::DIRECTORY;

// The message as the parent sees it, reduced to what the decoder decides.
struct Sent {
    EventType event;
    std::string path;
    // Empty except in a rename whose two ends are both watched; a rename with one watched end
    // arrives as a creation or a deletion with a single path.
    std::string newPath;
    std::wstring watch;
    uint64_t cookie;

    // The watch's recursive flag is not compared here because Reduced has already checked it
    // against the cookie.
    bool operator==(const Sent& other) const {
        return event == other.event && path == other.path && newPath == other.newPath && watch == other.watch &&
               cookie == other.cookie;
    }
};

// Used by gtest when a comparison fails. The watch is a wide string, which a narrow stream cannot
// print as text, so its length stands in for it: 2 for HOME, 6 for OTHER, 0 for the default
// descriptor.
std::ostream& operator<<(std::ostream& out, const Sent& sent) {
    out << "{event " << sent.event << ", \"" << sent.path << "\", \"" << sent.newPath << "\", watch of "
        << sent.watch.size() << " chars, cookie " << sent.cookie << "}";
    return out;
}

// The watches every table below runs against.
const std::wstring HOME = L"/w";
// The flat watch: /other/sub is reported under it, /other/sub/deeper is not.
const std::wstring OTHER = L"/other";
// Both differ from 0xFFF, the cookie in Dropped(), so a message that carries no watch cannot be
// mistaken for one that matched.
constexpr uint64_t HOME_COOKIE = 7, OTHER_COOKIE = 9;

// The cookie alone picks the expected watch: OTHER_COOKIE gives OTHER, any other value gives HOME.
// For a rename inside the watches, pass the cookie of the destination's watch.
Sent Event(EventType event, const std::string& path, const std::string& newPath = "", uint64_t cookie = HOME_COOKIE) {
    return Sent{event, path, newPath, cookie == OTHER_COOKIE ? OTHER : HOME, cookie};
}
// A message about lost events belongs to no watch, so it carries an untouched descriptor: empty
// path and cookie 0xFFF.
Sent Dropped() {
    return Sent{EventsDropped, "", "", L"", 0xFFF};
}

// Builds a fresh list on each call, so no test can affect another's watches. The recursive flags
// must stay in step with the cookies, because Reduced derives the one from the other.
WatchList TestWatches() {
    WatchList watchList;
    PathDescriptor home;
    home.path = HOME;
    home.recursive = true;
    home.cookie = HOME_COOKIE;
    AddDir(watchList, home);
    PathDescriptor other;
    other.path = OTHER;
    other.recursive = false;
    other.cookie = OTHER_COOKIE;
    AddDir(watchList, other);
    return watchList;
}

Sent Reduced(const FSGrabMsg& msg) {
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one. It also means that Reduced only suits file events;
    // the test for unheard directories keeps whole messages instead.
    EXPECT_EQ(msg.type, MsgType::FileEvent);
    // Every watch of the table is of one kind, so the flag must come with its cookie.
    EXPECT_EQ(msg.descriptor.recursive, msg.descriptor.cookie == HOME_COOKIE);
    return Sent{msg.event, msg.path, msg.newPath, msg.descriptor.path, msg.descriptor.cookie};
}

// What the decoder hands on for a batch, and how many records it walked whole.
std::vector<Sent> Decode(const WatchList& watchList, const char* buffer, int length, int* records = nullptr) {
    // Each message is reduced to a Sent, with strings of its own, inside the callback, so the
    // result does not depend on the message or the watch list outliving the call.
    std::vector<Sent> sent;
    EventDecoder decoder;
    const int walked =
        decoder.DecodeBatch(watchList, buffer, length, [&sent](const FSGrabMsg& msg) { sent.push_back(Reduced(msg)); });
    // The count covers records walked to their end, including those that sent nothing, so it can
    // be larger than the number of messages.
    if (records != nullptr) *records = walked;
    return sent;
}

// The batch is copied into storage of exactly its size, so any read past its end is
// a heap overflow that the sanitizer build stops on.
std::vector<Sent> Decode(const RecordBatch& batch, const WatchList& watchList = TestWatches(), int* records = nullptr) {
    std::vector<char> exact(batch.bytes);
    exact.shrink_to_fit();
    // An empty vector's data() may or may not be null, so the empty batch is given as an explicit
    // null pointer with length 0.
    return Decode(watchList, exact.empty() ? nullptr : exact.data(), batch.size(), records);
}

// One table row. The expected list is complete: a message too many, too few or out of order fails
// the case.
struct BatchCase {
    std::string name;
    RecordBatch batch;
    std::vector<Sent> expected;
};

// Without this, gtest would describe a parameter by dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const BatchCase& c) {
    return out << c.name;
}

// Carries no state of its own; each table below instantiates it, and the single TEST_P body runs
// once for each row.
class BatchTest : public ::testing::TestWithParam<BatchCase> {};

TEST_P(BatchTest, SendsExactlyTheseMessages) {
    EXPECT_EQ(Decode(GetParam().batch), GetParam().expected);
}

// gtest accepts only letters, digits and underscores in these names and requires them to be unique
// within an instantiation. That is why a row is called Minus1 and not -1.
std::string CaseName(const ::testing::TestParamInfo<BatchCase>& info) {
    return info.param.name;
}

// The chained calls return a reference to the temporary batch; returning by value copies it before
// the temporary is destroyed.
RecordBatch One(int32_t type, const std::string& path, uint32_t mode) {
    return RecordBatch().Typical(type, path, mode);
}

// The mode stands between the two paths, so the decoder finds the destination only if it keeps
// walking after the mode. The record is complete, and callers may chain further records onto the
// result.
RecordBatch Rename(const std::string& from, const std::string& to, uint32_t mode) {
    return RecordBatch().Record(RENAME).Path(from).Mode(mode).Path(to).Done();
}

// A rename is judged by which ends are watched. Both: a rename with the destination's watch, so
// /w/a to /other/b carries cookie 9. Only the source: a deletion. Only the destination: a
// creation. Neither: nothing. A hidden name counts as unwatched, so /w/a to /w/.a is a deletion.
// The mode chooses between file and directory for deletions and renames, silences a content change
// on a directory, and is ignored for CREATE_FILE and CREATE_DIR, whose type already says which it
// is.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, BatchTest,
    ::testing::Values(
        BatchCase{"CreateFile", One(CREATE_FILE, "/w/a.txt", FILE_MODE), {Event(FileCreated, "/w/a.txt")}},
        BatchCase{"CreateFileIgnoresDirectoryMode", One(CREATE_FILE, "/w/a", DIR_MODE), {Event(FileCreated, "/w/a")}},
        BatchCase{"CreateFileOutside", One(CREATE_FILE, "/elsewhere/a.txt", FILE_MODE), {}},
        BatchCase{"CreateFileHidden", One(CREATE_FILE, "/w/.a.swp", FILE_MODE), {}},
        BatchCase{"DeleteFile", One(DELETE, "/w/a.txt", FILE_MODE), {Event(FileDeleted, "/w/a.txt")}},
        BatchCase{"DeleteDirectory", One(DELETE, "/w/sub", DIR_MODE), {Event(DirDeleted, "/w/sub")}},
        BatchCase{"DeleteOutside", One(DELETE, "/elsewhere/a", FILE_MODE), {}},
        BatchCase{"DeleteHidden", One(DELETE, "/w/.git", DIR_MODE), {}},
        BatchCase{"RenameWithin",
                  Rename("/w/a", "/other/b", FILE_MODE),
                  {Event(FileRenamed, "/w/a", "/other/b", OTHER_COOKIE)}},
        BatchCase{"RenameDirectoryWithin",
                  Rename("/other/d", "/w/e", DIR_MODE),
                  {Event(DirRenamed, "/other/d", "/w/e", HOME_COOKIE)}},
        BatchCase{"RenameOut", Rename("/w/a", "/elsewhere/a", FILE_MODE), {Event(FileDeleted, "/w/a")}},
        BatchCase{"RenameDirectoryOut", Rename("/w/d", "/elsewhere/d", DIR_MODE), {Event(DirDeleted, "/w/d")}},
        BatchCase{"RenameIn",
                  Rename("/elsewhere/a", "/other/a", FILE_MODE),
                  {Event(FileCreated, "/other/a", "", OTHER_COOKIE)}},
        BatchCase{"RenameDirectoryIn", Rename("/elsewhere/d", "/w/d", DIR_MODE), {Event(DirCreated, "/w/d")}},
        BatchCase{"RenameToHidden", Rename("/w/a", "/w/.a", FILE_MODE), {Event(FileDeleted, "/w/a")}},
        BatchCase{"RenameNeitherWatched", Rename("/x/a", "/y/b", FILE_MODE), {}},
        BatchCase{"RenameThirdPathOverwritesSecond",
                  RecordBatch().Record(RENAME).Path("/w/a").Path("/w/b").Path("/w/c").Done(),
                  {Event(FileRenamed, "/w/a", "/w/c")}},
        BatchCase{"RenameUnwatchedThirdPathEmptiesSecond",
                  RecordBatch().Record(RENAME).Path("/w/a").Path("/w/b").Path("/x/c").Done(),
                  {Event(FileDeleted, "/w/a")}},
        BatchCase{"ContentModified", One(CONTENT_MODIFIED, "/w/a.txt", FILE_MODE), {Event(FileModified, "/w/a.txt")}},
        BatchCase{"ContentModifiedDirectory", One(CONTENT_MODIFIED, "/w/sub", DIR_MODE), {}},
        BatchCase{"ContentModifiedOutside", One(CONTENT_MODIFIED, "/x/a.txt", FILE_MODE), {}},
        BatchCase{"ContentModifiedHidden", One(CONTENT_MODIFIED, "/w/.DS_Store", FILE_MODE), {}},
        BatchCase{"CreateDir", One(CREATE_DIR, "/w/sub", DIR_MODE), {Event(DirCreated, "/w/sub")}},
        BatchCase{"CreateDirIgnoresFileMode", One(CREATE_DIR, "/w/sub", FILE_MODE), {Event(DirCreated, "/w/sub")}},
        BatchCase{"CreateDirOutside", One(CREATE_DIR, "/x/sub", DIR_MODE), {}},
        BatchCase{"CreateDirInFlatWatch",
                  One(CREATE_DIR, "/other/sub", DIR_MODE),
                  {Event(DirCreated, "/other/sub", "", OTHER_COOKIE)}},
        BatchCase{"CreateDirBelowFlatWatch", One(CREATE_DIR, "/other/sub/deeper", DIR_MODE), {}},
        BatchCase{"EventsDropped", RecordBatch().Record(EVENTS_DROPPED).Done(), {Dropped()}},
        BatchCase{"EventsDroppedIgnoresItsArguments", One(EVENTS_DROPPED, "/w/a", FILE_MODE), {Dropped()}},
        BatchCase{"NoPathArgument", RecordBatch().Record(CREATE_FILE).Mode(FILE_MODE).Done(), {}}),
    CaseName);

// Record kinds without a message are walked to their end, and the record after them is read.
INSTANTIATE_TEST_SUITE_P(SilentKinds, BatchTest, ::testing::ValuesIn([] {
                             std::vector<BatchCase> cases;
                             // Beyond the named kinds these are values that a narrowed or masked
                             // comparison would confuse with real ones. 0x100 has a low byte of 0,
                             // which is CREATE_FILE; 0x10003E7 has 0x3E7, or 999, in its low bits,
                             // which is EVENTS_DROPPED; INT32_MIN is 0 once its sign bit is
                             // dropped. The type must be compared as a whole 32-bit number.
                             const std::pair<const char*, int32_t> kinds[] = {{"StatChanged", STAT_CHANGED},
                                                                              {"Exchange", EXCHANGE},
                                                                              {"FinderInfo", FINDER_INFO},
                                                                              {"Chown", CHOWN},
                                                                              {"Nine", 9},
                                                                              {"Minus1", -1},
                                                                              {"Thousand", 1000},
                                                                              {"CreateWithHighBit", 0x100},
                                                                              {"DroppedWithHighBit", 0x10003E7},
                                                                              {"Lowest", INT32_MIN}};
                             // The creation that follows is the proof of the walk: if the cursor
                             // stopped anywhere but just behind the silent record, /w/next would
                             // not be decoded.
                             for (const auto& kind : kinds)
                                 cases.push_back(BatchCase{
                                     kind.first,
                                     RecordBatch().Typical(kind.second, "/w/a").Typical(CREATE_FILE, "/w/next"),
                                     {Event(FileCreated, "/w/next")}});
                             return cases;
                         }()),
                         CaseName);

// Every argument kind, each at the place where it could upset the walk: before the path.
INSTANTIATE_TEST_SUITE_P(
    Arguments, BatchTest, ::testing::ValuesIn([] {
        std::vector<BatchCase> cases;
        // Type 10 is left out because it is the mode, which the decoder reads rather than steps
        // over.
        for (int type : {4, 5, 6, 7, 8, 9, 11}) {
            // 0 must not stall the walk, 1 moves the following fields to another alignment, and
            // 65535 is the largest length the 16-bit field can hold; read as a signed number it
            // would be -1 and move the cursor backwards.
            for (size_t length : {size_t{0}, size_t{1}, size_t{4}, size_t{65535}}) {
                cases.push_back(BatchCase{"StepsOverType" + std::to_string(type) + "Of" + std::to_string(length),
                                          RecordBatch()
                                              .Record(CREATE_FILE)
                                              .Arg(static_cast<uint16_t>(type), std::string(length, '/'))
                                              .Path("/w/a")
                                              .Done(),
                                          {Event(FileCreated, "/w/a")}});
            }
        }
        // Types 1, 2 and 3 all carry a path and are treated alike.
        cases.push_back(BatchCase{
            "PathAsVnode", RecordBatch().Record(CREATE_FILE).Path("/w/v", 1).Done(), {Event(FileCreated, "/w/v")}});
        cases.push_back(BatchCase{
            "PathAsString", RecordBatch().Record(CREATE_FILE).Path("/w/s", 2).Done(), {Event(FileCreated, "/w/s")}});
        cases.push_back(BatchCase{
            "PathAsPath", RecordBatch().Record(CREATE_FILE).Path("/w/p", 3).Done(), {Event(FileCreated, "/w/p")}});
        // The payload is 16 bytes: /w/a, a zero, then 11 more. The path ends at the zero, but the
        // cursor must advance by 16; advancing by the path's own length would read the leftover
        // text as the next argument.
        cases.push_back(BatchCase{"PathStopsAtZeroButCursorTakesWholeLength",
                                  RecordBatch()
                                      .Record(CREATE_FILE)
                                      .Arg(2, std::string("/w/a\0/w/bbbbbbbb", 16))
                                      .Done()
                                      .Typical(CREATE_FILE, "/w/next"),
                                  {Event(FileCreated, "/w/a"), Event(FileCreated, "/w/next")}});
        // Without a terminating zero the length field has to end the path. Reading on to the next
        // zero would take in the end marker that follows.
        cases.push_back(BatchCase{"PathWithoutZeroEndsWithPayload",
                                  RecordBatch().Record(CREATE_FILE).Arg(2, "/w/abc").Done(),
                                  {Event(FileCreated, "/w/abc")}});
        // An empty path lies in no watch, so the record is handled like one from outside.
        cases.push_back(BatchCase{"EmptyPathPayload", RecordBatch().Record(CREATE_FILE).Arg(2, "").Done(), {}});
        // The type bits of 0120777 are 0120000, a symbolic link. Only 0040000 makes a directory,
        // so anything else is reported as a file.
        cases.push_back(BatchCase{"ModeWithOtherFileTypeIsNoDirectory",
                                  RecordBatch().Record(DELETE).Path("/w/l").Mode(0120777).Done(),
                                  {Event(FileDeleted, "/w/l")}});
        cases.push_back(BatchCase{"LastModeDecides",
                                  RecordBatch().Record(DELETE).Mode(DIR_MODE).Path("/w/l").Mode(FILE_MODE).Done(),
                                  {Event(FileDeleted, "/w/l")}});
        // Masked with 0170000, 0xFFFF4FFF leaves 0x4000, which is the directory type; the bits
        // above and below it must not matter.
        cases.push_back(BatchCase{"ModeOnlyUsesTypeBits",
                                  RecordBatch().Record(DELETE).Path("/w/d").Mode(0xFFFF4FFF).Done(),
                                  {Event(DirDeleted, "/w/d")}});
        // Each matching path replaces the watch: /other/a sets cookie 9, then /w/b sets cookie 7.
        // /x/c matches nothing, so it empties the second path but leaves the watch. The result is
        // a deletion of /other/a that carries HOME's cookie.
        cases.push_back(BatchCase{"DescriptorOfLastMatchingPath",
                                  RecordBatch().Record(RENAME).Path("/other/a").Path("/w/b").Path("/x/c").Done(),
                                  {Event(FileDeleted, "/other/a", "", HOME_COOKIE)}});
        return cases;
    }()),
    CaseName);

// Argument kinds that end the walk: the bytes after their payload are read as the next record.
INSTANTIATE_TEST_SUITE_P(WalkEnders, BatchTest, ::testing::ValuesIn([] {
                             std::vector<BatchCase> cases;
                             // 0xB33E and 0xB340 are the direct neighbours of the end marker
                             // 0xB33F, so the marker has to be matched exactly.
                             const std::pair<const char*, uint16_t> enders[] = {
                                 {"Zero", 0},           {"FinderInfo", 12},    {"Thirteen", 13},
                                 {"AboveDone", 0xB340}, {"BelowDone", 0xB33E}, {"Max", 0xFFFF}};
                             for (const auto& ender : enders) {
                                 // The first record has no end marker; the unknown argument takes
                                 // its place. The path found before it is still reported, and the
                                 // DELETE header must start right after the three payload bytes.
                                 cases.push_back(BatchCase{std::string("EndsWalk") + ender.first,
                                                           RecordBatch()
                                                               .Record(CREATE_FILE)
                                                               .Path("/w/a")
                                                               .Arg(ender.second, "xyz")
                                                               .Record(DELETE)
                                                               .Path("/w/b")
                                                               .Done(),
                                                           {Event(FileCreated, "/w/a"), Event(FileDeleted, "/w/b")}});
                             }
                             // The end marker written by Done() is left over here: its two bytes
                             // are taken as the start of another record, are too few for a header,
                             // and are dropped.
                             cases.push_back(BatchCase{"EnderBeforeAnyPathSendsNothing",
                                                       RecordBatch().Record(CREATE_FILE).Arg(0, "").Done(),
                                                       {}});
                             return cases;
                         }()),
                         CaseName);

// Nothing of one record colours the next: a record without its own destination or
// mode is not given the previous record's.
INSTANTIATE_TEST_SUITE_P(
    FreshStatePerRecord, BatchTest,
    ::testing::Values(BatchCase{"RenameDoesNotBorrowDestination",
                                Rename("/w/a", "/w/b", FILE_MODE).Record(RENAME).Path("/w/c").Done(),
                                {Event(FileRenamed, "/w/a", "/w/b"), Event(FileDeleted, "/w/c")}},
                      BatchCase{"DeleteDoesNotBorrowDirectoryMode",
                                One(DELETE, "/w/d", DIR_MODE).Record(DELETE).Path("/w/f").Done(),
                                {Event(DirDeleted, "/w/d"), Event(FileDeleted, "/w/f")}},
                      BatchCase{"ModifiedDoesNotBorrowDirectoryMode",
                                One(CREATE_DIR, "/w/d", DIR_MODE).Record(CONTENT_MODIFIED).Path("/w/f").Done(),
                                {Event(DirCreated, "/w/d"), Event(FileModified, "/w/f")}},
                      BatchCase{"DroppedKeepsDefaultDescriptor",
                                One(CREATE_FILE, "/other/a", FILE_MODE).Record(EVENTS_DROPPED).Path("/other/b").Done(),
                                {Event(FileCreated, "/other/a", "", OTHER_COOKIE), Dropped()}},
                      BatchCase{"KernelStreamWithOwnModes",
                                One(DELETE, "/w/d", DIR_MODE).Typical(DELETE, "/w/f").Typical(DELETE, "/w/e", DIR_MODE),
                                {Event(DirDeleted, "/w/d"), Event(FileDeleted, "/w/f"), Event(DirDeleted, "/w/e")}}),
    CaseName);

TEST(DecodeBatch, EmptyBatchReadsNothingAndSendsNothing) {
    // Starts at a value no walk can give, so the 0 below must come from the decoder.
    int records = -1;
    EXPECT_TRUE(Decode(TestWatches(), nullptr, 0, &records).empty());
    EXPECT_EQ(records, 0);
}

// A directory the device cannot hear goes to the watch that holds it, as the
// one kind of message besides a refusal that is not a file event, with the
// reason its errno gives; the records around it are file events as ever.
TEST(DecodeBatch, AnUnheardDirectoryIsToldToItsWatchWithTheReason) {
    std::vector<FSGrabMsg> sent;
    EventDecoder decoder;
    RecordBatch batch;
    int32_t denied = EACCES;
    // Four records but three messages: the second unheard directory, /x/outside, lies in no watch
    // and has nobody to be told. The errno travels as a four-byte argument after the path.
    batch.Typical(CREATE_DIR, "/w/closed", DIR_MODE)
        .Record(FSE_UNHEARD_DIRECTORY, 0)
        .Path("/w/closed")
        .Arg(FSE_ARG_INT32, std::string(reinterpret_cast<const char*>(&denied), sizeof denied))
        .Done()
        .Record(FSE_UNHEARD_DIRECTORY, 0)
        .Path("/x/outside")
        .Arg(FSE_ARG_INT32, std::string(reinterpret_cast<const char*>(&denied), sizeof denied))
        .Done()
        .Typical(CREATE_FILE, "/w/after");
    decoder.DecodeBatch(TestWatches(), batch.bytes.data(), batch.size(),
                        [&sent](const FSGrabMsg& msg) { sent.push_back(msg); });
    // ASSERT, because the lines below index into the vector.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].type, MsgType::FileEvent);
    EXPECT_EQ(sent[0].event, DirCreated);
    ASSERT_TRUE(IsUnheardDirectory(sent[1]));
    // The two kinds of message that are not file events must stay distinguishable, or the parent
    // would take one unheard directory for a refusal of the whole watch.
    EXPECT_FALSE(IsWatchRefusal(sent[1]));
    UnheardDirectory unheard = ReadUnheardDirectory(sent[1]);
    EXPECT_EQ(unheard.path, "/w/closed");
    EXPECT_EQ(unheard.reason, UnheardReason(EACCES));
    EXPECT_EQ(unheard.watch.path, HOME);
    EXPECT_EQ(unheard.watch.cookie, HOME_COOKIE);
    EXPECT_EQ(sent[2].type, MsgType::FileEvent);
    EXPECT_EQ(sent[2].event, FileCreated);
    EXPECT_EQ(sent[2].path, "/w/after");
}

TEST(DecodeBatch, EventsDroppedNeedsNoWatch) {
    RecordBatch batch;
    // The creation shows that the list really is empty: the same record would be reported under
    // TestWatches().
    batch.Record(EVENTS_DROPPED).Done().Typical(CREATE_FILE, "/w/a");
    EXPECT_EQ(Decode(batch, WatchList()), std::vector<Sent>{Dropped()});
}

// Cutting the batch anywhere inside its last record, whatever field the cut falls
// in, drops that record silently and keeps every record before it.
TEST(DecodeBatch, RecordCutAtAnyByteSendsNothingOfIt) {
    RecordBatch lead;
    lead.Typical(CREATE_FILE, "/w/first");

    // The first three end with the end marker, the last with an argument that ends the walk. Each
    // is complete only with its final byte, so even a cut that leaves all paths readable must send
    // nothing, and a dropped-events record needs its end although its arguments are ignored.
    RecordBatch tails[] = {
        RecordBatch().Typical(DELETE, "/w/second"),
        RecordBatch().Record(RENAME).Path("/w/a").Mode(DIR_MODE).Path("/w/b").Done(),
        RecordBatch().Record(EVENTS_DROPPED).Arg(4, "abcd").Done(),
        RecordBatch().Record(CREATE_FILE).Path("/w/a").Arg(0, "xy"),
    };
    for (const RecordBatch& tail : tails) {
        // Starts at 1 and stops before the full size: 0 would add nothing to the lead, and the
        // full size would be a whole record.
        for (size_t cut = 1; cut < tail.bytes.size(); ++cut) {
            RecordBatch batch = lead;
            batch.bytes.insert(batch.bytes.end(), tail.bytes.begin(), tail.bytes.begin() + static_cast<long>(cut));
            int records = 0;
            EXPECT_EQ(Decode(batch, TestWatches(), &records), std::vector<Sent>{Event(FileCreated, "/w/first")})
                << "cut after " << cut << " of " << tail.bytes.size() << " bytes";
            // The cut record is not counted either, only the lead.
            EXPECT_EQ(records, 1);
        }
    }
}

TEST(DecodeBatch, LengthFieldsReachingPastTheBatchDropTheRest) {
    // In the last batch only the two bytes of the end marker follow the mode's header, so reading
    // a four-byte mode would go two bytes past the batch.
    const RecordBatch batches[] = {
        RecordBatch().Record(CREATE_FILE).ArgClaiming(2, 200, std::string("/w/a\0", 5)),
        RecordBatch().Record(CREATE_FILE).Path("/w/a").ArgClaiming(6, 65535, "raw"),
        RecordBatch().Record(CREATE_FILE).Path("/w/a").ArgClaiming(0, 100, ""),
        RecordBatch().Record(CREATE_FILE).Path("/w/a").ArgClaiming(2, 40, "/w/b"),
        // A mode value is four bytes even when its payload is shorter.
        RecordBatch().Record(DELETE).Path("/w/a").ArgClaiming(10, 0, "").Done(),
    };
    for (const RecordBatch& bad : batches) {
        RecordBatch batch;
        // The bad record comes last, so its claimed length reaches beyond the batch and not merely
        // into another record.
        batch.Typical(CREATE_FILE, "/w/first").Raw(std::string(bad.bytes.begin(), bad.bytes.end()));
        EXPECT_EQ(Decode(batch), std::vector<Sent>{Event(FileCreated, "/w/first")});
    }
}

// Appends to expected the messages that the returned batch should give. Of the 3000 records every
// fourth is a silent STAT_CHANGED, which leaves 2250 messages.
RecordBatch ManyRecords(std::vector<Sent>& expected) {
    RecordBatch batch;
    for (int i = 0; i < 3000; ++i) {
        const std::string name = "/w/f" + std::to_string(i);
        switch (i % 4) {
            case 0:
                batch.Typical(CREATE_FILE, name);
                expected.push_back(Event(FileCreated, name));
                break;
            case 1:
                batch.Typical(CONTENT_MODIFIED, name);
                expected.push_back(Event(FileModified, name));
                break;
            case 2:
                batch.Typical(STAT_CHANGED, name);
                break;
            default:
                batch.Record(RENAME).Path(name).Mode(DIR_MODE).Path(name + ".new").Done();
                expected.push_back(Event(DirRenamed, name, name + ".new"));
                break;
        }
    }
    return batch;
}

TEST(DecodeBatch, ManyRecordsKeepTheirOrderOneMessageEach) {
    std::vector<Sent> expected;
    const RecordBatch batch = ManyRecords(expected);
    // Guards the test's own premise: the cursor has to pass 65535, the largest 16-bit offset, and
    // the batch is bigger than a default Linux pipe.
    ASSERT_GT(batch.size(), 64 * 1024);
    int records = 0;
    EXPECT_EQ(Decode(batch, TestWatches(), &records), expected);
    // All records count, including the 750 that send nothing.
    EXPECT_EQ(records, 3000);
}

// SendSignal sends what DecodeBatch hands on: a parent reading the channel's
// pipe receives the same messages, in order, and nothing else. A reader
// thread drains the pipe meanwhile, so a batch larger than the pipe fits.
TEST(SendSignal, TheParentReceivesTheDecodedMessagesInOrder) {
    std::vector<Sent> expected;
    const RecordBatch batch = ManyRecords(expected);
    ProcessPipe::PipePair pipe;
    ProcessPipe::PipePair none(-1, -1);
    // Each MsgComm gets one direction only: the grabber's end writes to the pipe, the parent's end
    // reads from it, and the other side is marked as absent.
    none.valid = false;
    MsgComm grabber(none, pipe);
    MsgComm parent(pipe, none);

    std::vector<Sent> received;
    // Neither this flag nor the vector is locked: the reader thread alone touches them until
    // join(), and the checks come after it.
    bool readFailed = false;
    std::thread reader([&] {
        for (;;) {
            FSGrabMsg msg;
            if (!parent.GetMsg(msg)) {
                readFailed = true;
                return;
            }
            // Quit marks the end of the stream. The write end stays open in this same process, so
            // the reader could not wait for an end of file.
            if (msg.type == MsgType::Quit) return;
            received.push_back(Reduced(msg));
        }
    });
    EventDecoder decoder;
    // EXPECT and not ASSERT: returning before join() would destroy a running std::thread, which
    // terminates the whole test program. The result is the number of records walked, not the 2250
    // messages sent.
    EXPECT_EQ(SendSignal(decoder, grabber, TestWatches(), batch.bytes.data(), batch.size()), 3000);
    FSGrabMsg end;
    end.type = MsgType::Quit;
    EXPECT_TRUE(grabber.SendMsg(end));
    reader.join();
    EXPECT_FALSE(readFailed);
    EXPECT_EQ(received, expected);
}

// GetPath on its own: where it leaves the cursor and what it stores.
TEST(GetPath, CursorLandsOnTheNextRecordAfterTheEndMarker) {
    RecordBatch batch;
    batch.Typical(CREATE_FILE, "/w/a").Record(DELETE).Path("/x/b").Done();
    // Measured on a batch holding the first record alone, so the expected offset follows
    // RecordBatch's layout and is not a fixed number.
    const int firstEnd = RecordBatch().Typical(CREATE_FILE, "/w/a").size();
    const WatchList watchList = TestWatches();

    int cursor = 0;
    RecordArguments found;
    // Marker values: one must survive, because the record has a single path, and the flag must be
    // cleared by the file mode in the record.
    found.secondPath = "untouched";
    found.isDirectory = true;
    EXPECT_TRUE(GetPath(watchList, batch.bytes.data(), batch.size(), cursor, found));
    EXPECT_EQ(cursor, firstEnd);
    EXPECT_EQ(found.firstPath, "/w/a");
    EXPECT_EQ(found.secondPath, "untouched");
    EXPECT_FALSE(found.isDirectory);
    ASSERT_NE(found.watch, nullptr);
    EXPECT_EQ(found.watch->cookie, HOME_COOKIE);

    // An unmatched path still counts as a path argument but is stored empty,
    // and leaves the watch and the flag alone.
    EXPECT_TRUE(GetPath(watchList, batch.bytes.data(), batch.size(), cursor, found));
    EXPECT_EQ(cursor, batch.size());
    EXPECT_EQ(found.firstPath, "");
    ASSERT_NE(found.watch, nullptr);
    EXPECT_EQ(found.watch->cookie, HOME_COOKIE);
    // GetPath resets nothing between calls, so a decoder that reused one RecordArguments would
    // carry a mode or a destination into the next record. The FreshStatePerRecord table checks
    // that DecodeBatch does not.
    EXPECT_FALSE(found.isDirectory);
}

TEST(GetPath, RecordWithoutPathLeavesThePathsAlone) {
    RecordBatch batch;
    batch.Record(DELETE).Mode(DIR_MODE).Arg(4, "1234").Done();
    const WatchList watchList = TestWatches();
    int cursor = 0;
    RecordArguments found;
    found.firstPath = "one";
    found.secondPath = "two";
    // False means only that no path argument was seen. The record was still walked whole: the
    // cursor is at its end and the mode has been taken over.
    EXPECT_FALSE(GetPath(watchList, batch.bytes.data(), batch.size(), cursor, found));
    EXPECT_EQ(cursor, batch.size());
    EXPECT_EQ(found.firstPath, "one");
    EXPECT_EQ(found.secondPath, "two");
    EXPECT_TRUE(found.isDirectory);
    EXPECT_EQ(found.watch, nullptr);
}

TEST(GetPath, WalkEnderLeavesCursorAfterItsPayload) {
    RecordBatch batch;
    batch.Record(CREATE_FILE).Arg(12, "finder-info").Path("/w/a").Done();
    // 8 bytes of header, 4 of argument type and length, and 11 of payload: 23. The path behind it
    // is never looked at, which is why the call returns false.
    const int enderEnd = RecordBatch().Record(CREATE_FILE).Arg(12, "finder-info").size();
    const WatchList watchList = TestWatches();
    int cursor = 0;
    RecordArguments found;
    EXPECT_FALSE(GetPath(watchList, batch.bytes.data(), batch.size(), cursor, found));
    EXPECT_EQ(cursor, enderEnd);
    EXPECT_EQ(found.firstPath, "");
}

TEST(GetPath, RunningPastTheBatchGivesMinusOne) {
    RecordBatch whole;
    whole.Record(CREATE_FILE).Path("/w/a").Done();
    const WatchList watchList = TestWatches();
    // The whole record is 19 bytes, so lengths 0 to 18 are tried. At 17 and 18 the path is
    // complete and only the end marker is missing, yet the result is still false and -1. Length 0
    // fails too, whereas DecodeBatch takes an empty batch as 0 records.
    for (int length = 0; length < whole.size(); ++length) {
        // Copied to its exact length so that a sanitizer build can catch a read beyond the cut.
        std::vector<char> exact(whole.bytes.begin(), whole.bytes.begin() + length);
        int cursor = 0;
        RecordArguments found;
        EXPECT_FALSE(GetPath(watchList, exact.data(), length, cursor, found));
        EXPECT_EQ(cursor, -1) << "batch of " << length << " bytes";
    }
}

}  // namespace
