/*
 * Checks how file names and file events become text for people, for JSON and for a format chosen
 * by the user. Names are treated as plain bytes that need not be UTF-8, and that shapes most of
 * the cases: the line form must be reversible, while the JSON form replaces bad bytes and carries
 * the originals as base64. The escaping, UTF-8, JSON string and base64 helpers are tested first,
 * then the event lines. Small builders make the messages, and failure output often goes through
 * EscapeForLine so that odd bytes stay readable.
 */
#include "EventText.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Fsgrab::EscapeForLine;
using Fsgrab::IsValidUtf8;

// The length is passed because building a string from a bare literal stops at the first null byte:
// "a\0b" would shrink to "a" without the 3.
std::string Bytes(const char* text, size_t length) {
    return std::string(text, length);
}

// An input and its expected output, shared by the line escaping, JSON string and base64 tests.
struct EscapeCase {
    std::string input;
    std::string expected;
};

TEST(EscapeForLineTest, EscapesWhatWouldBreakOrHideInALine) {
    const std::vector<EscapeCase> cases = {
        {"/tmp/plain name.txt", "/tmp/plain name.txt"},
        {"a\nb", "a\\nb"},
        {"tab\there\rcr", "tab\\there\\rcr"},
        {"\x01\x1f\x7f", "\\x01\\x1F\\x7F"},
        {Bytes("a\0b", 3), "a\\x00b"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xFF\xFE", "\\xFF\\xFE"},
        {"cut\xE2\x82", "cut\\xE2\\x82"},
        {"overlong\xC0\xAF", "overlong\\xC0\\xAF"},
        {"surrogate\xED\xA0\x80", "surrogate\\xED\\xA0\\x80"},
        {"beyond\xF4\x90\x80\x80", "beyond\\xF4\\x90\\x80\\x80"},
        {"stray\x80", "stray\\x80"},
        {"nel\xC2\x85", "nel\\u0085"},
        {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u2028ps\\u2029"},
        {"x -> y", "x\\x20-> y"},
        {" -> -> ", "\\x20->\\x20-> "},
        {"a->b - > c", "a->b - > c"},
    };
    for (const EscapeCase& c : cases) {
        EXPECT_EQ(EscapeForLine(c.input), c.expected) << "input: " << c.input;
    }
}

// Undoes EscapeForLine, so that a lost distinction shows as a failed round trip.
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // Steps onto the letter after the backslash. If the text ended in a backslash, this would
        // read the string's terminating null and end in the failure branch below.
        char kind = text[++i];
        if (kind == '\\') {
            out += '\\';
        } else if (kind == 'n') {
            out += '\n';
        } else if (kind == 't') {
            out += '\t';
        } else if (kind == 'r') {
            out += '\r';
        } else if (kind == 'x') {
            // Two hex digits give one raw byte, so "\xFF" becomes the single byte 255. The index
            // then rests on the last digit, and the loop's own increment moves past it.
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (kind == 'u') {
            unsigned codePoint = static_cast<unsigned>(std::stoi(text.substr(i + 1, 4), nullptr, 16));
            i += 4;
            // The code point is written back as UTF-8. 0x85 gives C2 85 through the short branch,
            // and 0x2028 gives E2 80 A8 through the long one. Four hex digits cannot exceed
            // 0xFFFF, so three bytes are enough.
            if (codePoint < 0x800) {
                out += static_cast<char>(0xC0 | (codePoint >> 6));
            } else {
                out += static_cast<char>(0xE0 | (codePoint >> 12));
                out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
            }
            out += static_cast<char>(0x80 | (codePoint & 0x3F));
        } else {
            // ADD_FAILURE records the failure and carries on. The fatal ASSERT macros cannot be
            // used here, because they need a function that returns void.
            ADD_FAILURE() << "unknown escape \\" << kind << " in " << text;
        }
    }
    return out;
}

TEST(EscapeForLineTest, AnyBytesGiveOneValidLineThatLeadsBackToThem) {
    // The fixed seed repeats the same inputs on each run, so a failure can be reproduced. Taking
    // remainders of the raw generator output, rather than using a library distribution, keeps them
    // the same across standard libraries.
    std::mt19937 random(20261221);
    // Mostly bytes that matter here: controls, backslash, UTF-8 lead and continuation bytes.
    const std::string alphabet =
        std::string("a/\\\n\t\r\x01\x7f\x80\x85\xBF\xC2\xC3\xE2\x80\xA8\xED\xF0\x9F\xF4\xFF -> ") + '\0';
    for (int round = 0; round < 2000; ++round) {
        std::string input;
        // Lengths run from 0 to 11, so the empty string is tried too. The bytes are drawn one by
        // one, which yields cut and misordered UTF-8 sequences as well as whole ones.
        size_t length = random() % 12;
        for (size_t i = 0; i < length; ++i) {
            input += alphabet[random() % alphabet.size()];
        }
        std::string escaped = EscapeForLine(input);
        ASSERT_EQ(escaped.find('\n'), std::string::npos) << escaped;
        ASSERT_EQ(escaped.find('\r'), std::string::npos) << escaped;
        // A rename line joins two escaped paths with this arrow, so finding it inside one path
        // would make the split point ambiguous.
        ASSERT_EQ(escaped.find(" -> "), std::string::npos) << escaped;
        ASSERT_TRUE(IsValidUtf8(escaped)) << escaped;
        // Getting the input back shows that no two of these inputs can share one escaped form,
        // since a shared form could lead back to only one of them.
        ASSERT_EQ(Unescape(escaped), input) << escaped;
    }
}

TEST(IsValidUtf8Test, AcceptsWellFormedAndRefusesTheRest) {
    // The accepted rows sit on the edges of each length: C2 80 is U+0080, DF BF is U+07FF, E0 A0
    // 80 is U+0800 and F4 8F BF BF is U+10FFFF. The literal for C3 followed by "a" is split in two
    // because a hex escape takes in all the hex digits after it, and "a" is one.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"ascii", true},
        {"\xC2\x80", true},
        {"\xDF\xBF", true},
        {"\xE0\xA0\x80", true},
        {"\xEF\xBF\xBF", true},
        {"\xF0\x90\x80\x80", true},
        {"\xF4\x8F\xBF\xBF", true},
        {"\xC1\xBF", false},          // overlong two-byte form
        {"\xE0\x9F\xBF", false},      // overlong three-byte form
        {"\xF0\x8F\xBF\xBF", false},  // overlong four-byte form
        {"\xED\xBF\xBF", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xC3", false},  // cut short at the end
        {"\xC3"
         "a",
         false},
        {"\x80", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidUtf8(c.first), c.second) << EscapeForLine(c.first);
    }
}

TEST(JsonStringTest, QuotesEscapesAndReplacesInvalidBytes) {
    const std::vector<EscapeCase> cases = {
        {"/tmp/a", "\"/tmp/a\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\b", "\"a\\\\b\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {Bytes("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\\u007f\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
        {"\xE2\x80\xA8", "\"\\u2028\""},
    };
    for (const EscapeCase& c : cases) {
        EXPECT_EQ(Fsgrab::JsonString(c.input), c.expected) << EscapeForLine(c.input);
    }
}

TEST(Base64Test, MatchesTheStandardVectors) {
    // The inputs cover lengths that need no, one and two padding signs. FF FE splits into the
    // six-bit values 63, 63 and 56, which gives "//4=", so the alphabet is the one with '/' and
    // not the URL variant.
    const std::vector<EscapeCase> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFF\xFE", "//4="},
        {Bytes("\x00\xFB\xFF", 3), "APv/"},
    };
    for (const EscapeCase& c : cases) {
        EXPECT_EQ(Fsgrab::Base64(c.input), c.expected) << EscapeForLine(c.input);
    }
}

// The type is taken as a plain integer so that a test can pass a number outside the named events,
// such as 42. The cookie travels in the watch descriptor and shows up again in the JSON line.
FSGrabMsg Event(int32_t event, const std::string& path, const std::string& newPath = "", uint64_t cookie = 1) {
    KivFileEvent::PathDescriptor watch;
    watch.path = L"/w";
    watch.cookie = cookie;
    return FSGrabMsg(static_cast<KivFileEvent::EventType>(event), watch, path, newPath);
}

// Works on its own copy of the message and returns it with the rescan mark set, so it can wrap an
// Event call inside a table row.
FSGrabMsg FromRescan(FSGrabMsg msg) {
    msg.fromRescan = true;
    return msg;
}

// One message with the text expected from each of the three line builders.
struct EventCase {
    FSGrabMsg msg;
    std::string human;
    std::string json;    // after {"time":"T",
    std::string format;  // as "%e|%k|%p|%n|%w|%T|%%" gives it
};

TEST(EventLineTest, EachEventKindInEveryForm) {
    // Dropped events and the end of a resync have no path, so their JSON omits path, watch and
    // cookie. The rescan mark appears in the human and JSON lines but not in the format output.
    // Event 42 has its number in JSON and no kind there, while %k still gives "file". In the row
    // with byte FF, path_base64 "L3cv/w==" holds the real bytes 2F 77 2F FF; new_path is valid and
    // gets no such field.
    const std::vector<EventCase> cases = {
        {Event(KivFileEvent::FileCreated, "/w/a"), "created /w/a",
         R"("event":"created","kind":"file","path":"/w/a","watch":"/w","cookie":1})", "created|file|/w/a||/w|T|%"},
        {Event(KivFileEvent::FileDeleted, "/w/a"), "deleted /w/a",
         R"("event":"deleted","kind":"file","path":"/w/a","watch":"/w","cookie":1})", "deleted|file|/w/a||/w|T|%"},
        {Event(KivFileEvent::FileModified, "/w/a"), "modified /w/a",
         R"("event":"modified","kind":"file","path":"/w/a","watch":"/w","cookie":1})", "modified|file|/w/a||/w|T|%"},
        {Event(KivFileEvent::FileRenamed, "/w/a", "/w/b", 7), "renamed /w/a -> /w/b",
         R"("event":"renamed","kind":"file","path":"/w/a","new_path":"/w/b","watch":"/w","cookie":7})",
         "renamed|file|/w/a|/w/b|/w|T|%"},
        {Event(KivFileEvent::DirCreated, "/w/d"), "created dir /w/d",
         R"("event":"created","kind":"dir","path":"/w/d","watch":"/w","cookie":1})", "created|dir|/w/d||/w|T|%"},
        {Event(KivFileEvent::DirDeleted, "/w/d"), "deleted dir /w/d",
         R"("event":"deleted","kind":"dir","path":"/w/d","watch":"/w","cookie":1})", "deleted|dir|/w/d||/w|T|%"},
        {Event(KivFileEvent::DirRenamed, "/w/d", "/w/e"), "renamed dir /w/d -> /w/e",
         R"("event":"renamed","kind":"dir","path":"/w/d","new_path":"/w/e","watch":"/w","cookie":1})",
         "renamed|dir|/w/d|/w/e|/w|T|%"},
        {Event(KivFileEvent::EventsDropped, "", "", 0xFFF), "events dropped", R"("event":"dropped"})",
         "dropped|||||T|%"},
        {FromRescan(Event(KivFileEvent::FileModified, "/w/a")), "rescan: modified /w/a",
         R"("event":"modified","kind":"file","path":"/w/a","watch":"/w","cookie":1,"resync":true})",
         "modified|file|/w/a||/w|T|%"},
        {FromRescan(Event(KivFileEvent::DirRenamed, "/w/d", "/w/e")), "rescan: renamed dir /w/d -> /w/e",
         R"("event":"renamed","kind":"dir","path":"/w/d","new_path":"/w/e","watch":"/w","cookie":1,"resync":true})",
         "renamed|dir|/w/d|/w/e|/w|T|%"},
        {FromRescan(Event(KivFileEvent::ResyncDone, "", "", 0xFFF)), "resync done", R"("event":"resync_done"})",
         "resync_done|||||T|%"},
        {Event(42, "/w/x"), "event 42 /w/x", R"("event":"unknown","code":42,"path":"/w/x","watch":"/w","cookie":1})",
         "unknown|file|/w/x||/w|T|%"},
        {Event(KivFileEvent::FileCreated, "/w/two\nlines"), "created /w/two\\nlines",
         R"("event":"created","kind":"file","path":"/w/two\nlines","watch":"/w","cookie":1})",
         "created|file|/w/two\\nlines||/w|T|%"},
        {Event(KivFileEvent::FileRenamed, "/w/\xFF", "/w/ok"), "renamed /w/\\xFF -> /w/ok",
         "\"event\":\"renamed\",\"kind\":\"file\",\"path\":\"/w/\xEF\xBF\xBD\",\"path_base64\":\"L3cv/w==\","
         "\"new_path\":\"/w/ok\",\"watch\":\"/w\",\"cookie\":1}",
         "renamed|file|/w/\\xFF|/w/ok|/w|T|%"},
        // Only the one arrow between the two paths is left to split at.
        {Event(KivFileEvent::FileRenamed, "/w/x -> y", "/w/z -> "), "renamed /w/x\\x20-> y -> /w/z\\x20-> ",
         R"("event":"renamed","kind":"file","path":"/w/x -> y","new_path":"/w/z -> ","watch":"/w","cookie":1})",
         "renamed|file|/w/x\\x20-> y|/w/z\\x20-> |/w|T|%"},
    };
    for (const EventCase& c : cases) {
        EXPECT_EQ(Fsgrab::HumanEventLine(c.msg), c.human);
        // The watched directory and the time are handed in as finished text, so the expected lines
        // do not depend on the clock. The shared opening is added here to keep it out of the
        // table.
        EXPECT_EQ(Fsgrab::JsonEventLine(c.msg, "/w", "T"), R"({"time":"T",)" + c.json);
        // The bars make empty fields visible: "dropped|||||T|%" has nothing for kind, path, new
        // path and watch.
        EXPECT_EQ(Fsgrab::FormattedEventLine("%e|%k|%p|%n|%w|%T|%%", c.msg, "/w", "T"), c.format);
    }
}

TEST(EventFormatTest, RefusesUnknownDirectivesAndALonePercent) {
    // The message quotes the format in escaped form, so a newline in it shows as \n and the error
    // stays on one line.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"%e %q", "bad format '%e %q': unknown directive '%q' (known: %e %k %p %n %w %T %%)"},
        {"100%", "bad format '100%': it ends in a lone '%' (write %% for a '%')"},
        {"%\n", "bad format '%\\n': unknown directive '%\\n' (known: %e %k %p %n %w %T %%)"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(Fsgrab::CheckEventFormat(c.first, error)) << c.first;
        EXPECT_EQ(error, c.second);
    }
    std::string error;
    // An empty format and one without directives are both accepted, and "100%%" passes where
    // "100%" was refused, because the doubled sign stands for one '%'.
    for (const char* good : {"", "plain", "%e %k %p %n %w %T %%", "100%%"}) {
        EXPECT_TRUE(Fsgrab::CheckEventFormat(good, error)) << good << ": " << error;
    }
}

TEST(EventLineTest, AWatchedDirectoryThatIsNotUtf8KeepsItsBytes) {
    // The message's own watch path is "/w", yet the line must report the bytes passed as the
    // second argument. "/" and FE are 2F FE, which is "L/4=" in base64.
    std::string line = Fsgrab::JsonEventLine(Event(KivFileEvent::FileCreated, "/w/a"), "/\xFE", "T");
    // The literal is in three pieces because a raw string does not interpret \x escapes; the
    // replacement character has to sit in an ordinary one.
    EXPECT_NE(line.find(R"("watch":"/)"
                        "\xEF\xBF\xBD"
                        R"(","watch_base64":"L/4=")"),
              std::string::npos)
        << line;
}

}  // namespace
