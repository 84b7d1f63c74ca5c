// The text form of one message: exact bytes, the reading rules, and numbers
// that stay classic whatever locale is about.

#include <algorithm>
#include <iterator>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FSGrabMsg.h"
#include "MessageArchive.h"
#include "TestMessages.h"

using KivFileEvent::ReadMessageText;
using MessageTesting::Encode;
using MessageTesting::Printable;
using MessageTesting::SameMessage;

namespace {

FSGrabMsg CreatedInWatch() {
    KivFileEvent::PathDescriptor watch;
    watch.path = L"/tmp/w";
    watch.recursive = true;
    watch.cookie = 7;
    return FSGrabMsg(KivFileEvent::FileCreated, watch, "/tmp/w/a.txt", "");
}

// After the header come 0 0, type 5, event 1, another 0 0 and the wide length 6; then the raw
// memory of six 4-byte little-endian characters, recursive 1, cookie 7, and the two strings, each
// behind its length. The count 24 is needed because a string built from the literal alone would
// end at the first NUL.
const std::string kCreatedText = std::string("22 serialization::archive 9 0 0 5 1 0 0 6 ") +
                                 std::string("/\0\0\0t\0\0\0m\0\0\0p\0\0\0/\0\0\0w\0\0\0", 24) +
                                 " 1 7 12 /tmp/w/a.txt 0 \n";

// Takes the raw bytes from the stream's buffer, white space included, and leaves nothing behind.
// It also clears the stream's state, so fail() must be checked before this is called.
std::string Rest(std::istream& in) {
    in.clear();
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Changes the first occurrence only, so the pattern must carry enough context to hit the intended
// field. A pattern that is not found fails the test, and the text comes back unchanged.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(MessageText, WorkedExamplesHaveExactBytesAndReadBack) {
    struct Case {
        const char* name;
        FSGrabMsg msg;
        std::string text;
        std::size_t size;
    };
    // In the default message two spaces follow the length of an empty string: one is the separator
    // after the length, the other stands before the next field, with no bytes between them.
    const Case cases[] = {
        {"file created in a recursive watch", CreatedInWatch(), kCreatedText, 90},
        {"default message", FSGrabMsg(), "22 serialization::archive 9 0 0 5 0 0 0 0  0 4095 0  0 \n", 56},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = Encode(c.msg);
        EXPECT_EQ(text.size(), c.size);
        EXPECT_EQ(Printable(text), Printable(c.text));

        std::istringstream in(text);
        FSGrabMsg loaded;
        // Old values are put in first, to show that a read replaces them; for the default message
        // the path must become empty again.
        loaded.type = MsgType::Quit;
        loaded.path = "left over from before";
        ASSERT_TRUE(ReadMessageText(in, loaded));
        EXPECT_TRUE(SameMessage(c.msg, loaded));
        EXPECT_EQ(Printable(Rest(in)), "\\x0A") << "the reader stops at the last byte of the last field";
    }
}

TEST(MessageText, MessagesInOneStreamReadOneAfterAnother) {
    FSGrabMsg quit;
    quit.type = MsgType::Quit;
    FSGrabMsg rename(KivFileEvent::FileRenamed, CreatedInWatch().descriptor, "old name\n", "new\0name");
    // A string made from the literal alone stops at the NUL and holds just "new"; the explicit
    // length 8 keeps all of "new\0name". Strings are read by length, so neither this NUL nor the
    // newline in the old name ends a field.
    rename.newPath.assign("new\0name", 8);
    const FSGrabMsg sequence[] = {CreatedInWatch(), quit, rename, FSGrabMsg()};

    std::string stream;
    for (const FSGrabMsg& msg : sequence) stream += Encode(msg);
    std::istringstream in(stream);
    for (const FSGrabMsg& msg : sequence) {
        FSGrabMsg loaded;
        ASSERT_TRUE(ReadMessageText(in, loaded));
        EXPECT_TRUE(SameMessage(msg, loaded));
    }
    // Only the last message's closing newline is left, and white space alone is no message.
    FSGrabMsg past;
    EXPECT_FALSE(ReadMessageText(in, past));
    EXPECT_TRUE(in.fail());
}

// Hands out its text a few bytes at a time, as a pipe may; with a window of
// 0 it keeps no get area at all and gives every byte through uflow.
class TrickleBuffer : public std::streambuf {
public:
    TrickleBuffer(std::string text, std::size_t window) : text_(std::move(text)), window_(window) {}

protected:
    // With a window, at_ marks the end of what was handed out, not the reading position: 7 bytes
    // with a window of 3 go out as 3, 3 and 1. With a window of 0 this only peeks and must leave
    // at_ alone, as uflow is what consumes the byte.
    int_type underflow() override {
        if (gptr() != nullptr && gptr() < egptr()) return traits_type::to_int_type(*gptr());
        if (at_ >= text_.size()) return traits_type::eof();
        if (window_ == 0) return traits_type::to_int_type(text_[at_]);
        const std::size_t count = std::min(window_, text_.size() - at_);
        char* start = &text_[at_];
        setg(start, start, start + count);
        at_ += count;
        return traits_type::to_int_type(*start);
    }
    // The inherited uflow calls underflow and then advances the get area, which does not exist
    // when the window is 0; so that case takes the byte and moves at_ itself.
    int_type uflow() override {
        if (window_ != 0) return std::streambuf::uflow();
        if (at_ >= text_.size()) return traits_type::eof();
        return traits_type::to_int_type(text_[at_++]);
    }

private:
    std::string text_;
    std::size_t window_;
    std::size_t at_ = 0;
};

TEST(MessageText, ReadsTheSameWhateverTheBufferHandsOutAtATime) {
    FSGrabMsg odd = CreatedInWatch();
    odd.type = static_cast<MsgType>(-7);
    odd.descriptor.cookie = UINT64_MAX;
    odd.newPath.assign(300, '\n');
    const FSGrabMsg sequence[] = {CreatedInWatch(), FSGrabMsg(), odd, MessageTesting::MessageOfTextSize(700)};
    std::string text;
    for (const FSGrabMsg& msg : sequence) text += Encode(msg);
    // Leading white space, a tab and a newline as separators, version 8 and a plus sign before the
    // type. The text has no closing newline, so the read after it meets the end of the data.
    text += "\n 22\tserialization::archive\n8 0 0 +4 0 0 0 0  0 1 0  0 ";  // the general forms too
    FSGrabMsg general;
    general.type = MsgType::EndSleep;
    general.descriptor.cookie = 1;

    // Small windows split numbers, the signature and the 4-byte characters at many different
    // places, so a reader that counts on finding a whole field in the get area fails here.
    for (std::size_t window : {0, 1, 2, 3, 7, 64}) {
        SCOPED_TRACE(window);
        TrickleBuffer buffer(text, window);
        std::istream in(&buffer);
        for (const FSGrabMsg& msg : sequence) {
            FSGrabMsg loaded;
            ASSERT_TRUE(ReadMessageText(in, loaded));
            EXPECT_TRUE(SameMessage(msg, loaded));
        }
        FSGrabMsg loaded;
        ASSERT_TRUE(ReadMessageText(in, loaded));
        EXPECT_TRUE(SameMessage(general, loaded));
        EXPECT_FALSE(ReadMessageText(in, loaded));
        EXPECT_TRUE(in.fail());
    }
}

// Groups thousands with a comma in threes, as many real locales do.
class GroupingPunct : public std::numpunct<char> {
protected:
    char do_thousands_sep() const override { return ','; }
    // The string holds group sizes as byte values: "\3" means groups of three, while the character
    // '3' would mean groups of 51.
    std::string do_grouping() const override { return "\3"; }
    char do_decimal_point() const override { return '.'; }
    // With boolalpha set, a stream extracting a bool expects these words, so reading the recursive
    // flag that way would refuse its 1.
    string_type do_truename() const override { return "yes"; }
    string_type do_falsename() const override { return "no"; }
};

// The destructor puts the previous global locale back even when a failed assert leaves the test
// early, so later tests in the same process are not affected.
class GlobalLocale {
public:
    explicit GlobalLocale(const std::locale& locale) : previous_(std::locale::global(locale)) {}
    ~GlobalLocale() { std::locale::global(previous_); }

private:
    std::locale previous_;
};

TEST(MessageText, NumbersStayClassicWhateverLocaleAndFormatting) {
    FSGrabMsg msg = CreatedInWatch();
    msg.type = static_cast<MsgType>(-1234567);
    msg.event = static_cast<KivFileEvent::EventType>(2000000000);
    msg.descriptor.cookie = 18446744073709551615ull;
    msg.path.assign(1234, 'x');
    // Encoded before the global locale changes, as the reference for the text made after it. The
    // asserts below make sure that it holds numbers long enough to be grouped, the path length
    // 1234 among them.
    const std::string classic = Encode(msg);
    ASSERT_NE(classic.find(" -1234567 2000000000 "), std::string::npos);
    ASSERT_NE(classic.find(" 1 18446744073709551615 1234 "), std::string::npos);

    // The locale owns the facet and deletes it when the last locale using it is gone.
    const std::locale grouping(std::locale::classic(), new GroupingPunct);
    {
        std::ostringstream check;
        check.imbue(grouping);
        check << 1234567;
        ASSERT_EQ(check.str(), "1,234,567") << "the test locale must group digits";
    }
    // Streams take the global locale when they are constructed, so one made inside the encoder
    // from here on would write 1,234 for the path length.
    GlobalLocale global(grouping);

    EXPECT_EQ(Printable(Encode(msg)), Printable(classic));

    std::istringstream in(classic);
    // The stream's own settings must not count either: if hex were honoured, the path length 1234
    // would be read as 4660.
    in.imbue(grouping);
    in >> std::hex >> std::boolalpha;
    FSGrabMsg loaded;
    ASSERT_TRUE(ReadMessageText(in, loaded));
    EXPECT_TRUE(SameMessage(msg, loaded));
}

// Refused means that the read returns false while the stream has not failed, so its remaining
// bytes can still be taken; failed means that fail() is set as well.
enum class After { Accepted, RefusedStreamUsable, StreamFailed };

TEST(MessageText, ReadingRules) {
    const std::string good = kCreatedText.substr(0, kCreatedText.size() - 1);
    // Both remainders begin with the space after the last field consumed. A refused version leaves
    // " 0 0 5 1 ..." unread; a refused signature leaves " 9 0 0 5 ...", as the version is not read
    // at all then.
    const std::string afterVersion = good.substr(std::string("22 serialization::archive 9").size());
    const std::string afterSignature = good.substr(std::string("22 serialization::archive").size());
    struct Case {
        const char* name;
        std::string text;
        After after;
        std::string rest;  // what a refused header leaves unread
    };
    // The limits lie between neighbouring cases: version 9 is the last accepted, 10 is refused and
    // 65536 does not fit 16 bits; a wrong signature of 4096 bytes is consumed and refused, while a
    // length of 4097 fails the stream.
    const Case cases[] = {
        {"library version 8 is accepted", Replaced(good, "archive 9 ", "archive 8 "), After::Accepted, ""},
        {"library version 0 is accepted", Replaced(good, "archive 9 ", "archive 0 "), After::Accepted, ""},
        {"library version 10 is refused", Replaced(good, "archive 9 ", "archive 10 "), After::RefusedStreamUsable,
         afterVersion},
        {"library version 18 is refused", Replaced(good, "archive 9 ", "archive 18 "), After::RefusedStreamUsable,
         afterVersion},
        {"library version beyond 16 bits is no number", Replaced(good, "archive 9 ", "archive 65536 "),
         After::StreamFailed, ""},
        {"misspelt signature is refused", Replaced(good, "serialization::archive", "serialization:;archive"),
         After::RefusedStreamUsable, afterSignature},
        {"short signature is refused after its bytes", Replaced(good, "22 serialization::archive", "5 seria"),
         After::RefusedStreamUsable, afterSignature},
        {"signature of a whole chunk is refused after its bytes",
         Replaced(good, "22 serialization::archive", "4096 " + std::string(4096, 's')), After::RefusedStreamUsable,
         afterSignature},
        {"signature longer than a chunk fails the stream",
         Replaced(good, "22 serialization::archive", "4097 " + std::string(4097, 's')), After::StreamFailed, ""},
        {"signature of 99999999999 bytes fails the stream", Replaced(good, "22 ", "99999999999 "), After::StreamFailed,
         ""},
        {"recursive 2 fails the stream", Replaced(good, " 1 7 12 ", " 2 7 12 "), After::StreamFailed, ""},
        {"recursive -1 fails the stream", Replaced(good, " 1 7 12 ", " -1 7 12 "), After::StreamFailed, ""},
        {"class version may be any number", Replaced(good, " 0 0 5 ", " 0 3 5 "), After::Accepted, ""},
        {"type that is no number fails", Replaced(good, " 0 0 5 ", " 0 0 x "), After::StreamFailed, ""},
        {"type beyond 32 bits fails", Replaced(good, " 0 0 5 ", " 0 0 2147483648 "), After::StreamFailed, ""},
        {"lowest 32-bit type is read", Replaced(good, " 0 0 5 ", " 0 0 -2147483648 "), After::Accepted, ""},
        {"explicit plus sign is read", Replaced(good, " 0 0 5 ", " 0 0 +5 "), After::Accepted, ""},
        {"cookie beyond 64 bits fails", Replaced(good, " 1 7 12 ", " 1 18446744073709551616 12 "), After::StreamFailed,
         ""},
        {"any white space separates numbers", Replaced(good, " 0 0 5 1 ", "\n0\t0\r\n5  \v\f1 "), After::Accepted, ""},
        {"separator after a length is any one byte", Replaced(good, " 12 /tmp", " 12x/tmp"), After::Accepted, ""},
        {"separator after a length may be a newline", Replaced(good, " 12 /tmp", " 12\n/tmp"), After::Accepted, ""},
        {"string longer than the input fails", Replaced(good, " 12 /tmp", " 99 /tmp"), After::StreamFailed, ""},
        {"length too large to hold is refused", Replaced(good, "a.txt 0 ", "a.txt 18446744073709551615 "),
         After::RefusedStreamUsable, ""},
        {"empty input fails", "", After::StreamFailed, ""},
        {"white space only fails", " \n ", After::StreamFailed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.text);
        FSGrabMsg loaded;
        const bool read = ReadMessageText(in, loaded);
        EXPECT_EQ(read, c.after == After::Accepted);
        EXPECT_EQ(in.fail(), c.after == After::StreamFailed);
        // These two fields lie behind most of the altered ones, so their values show that the
        // reader stayed in step.
        if (c.after == After::Accepted) {
            EXPECT_EQ(loaded.path, "/tmp/w/a.txt");
            EXPECT_EQ(loaded.descriptor.cookie, 7u);
        }
        // An empty rest means that what is left is not compared, as with the length too large to
        // hold.
        if (c.after == After::RefusedStreamUsable && !c.rest.empty()) {
            EXPECT_EQ(Printable(Rest(in)), Printable(c.rest));
        }
        // Inputs that merely ran out are left out: text appended to them would supply the missing
        // bytes, and the empty input would then read as a good message.
        if (c.after == After::StreamFailed && !in.eof()) {
            // Failed for good: a well-formed message behind it is not read either.
            std::istringstream followed(c.text + "\n" + kCreatedText);
            FSGrabMsg first;
            FSGrabMsg second;
            EXPECT_FALSE(ReadMessageText(followed, first));
            EXPECT_FALSE(ReadMessageText(followed, second));
        }
    }
}

TEST(MessageText, EveryTruncationFailsTheStream) {
    const std::string good = kCreatedText.substr(0, kCreatedText.size() - 1);
    // The longest cut, 88 of 89 bytes, lacks just the space after the final length 0, so that
    // separator is required even when no string bytes follow it.
    for (std::size_t length = 0; length < good.size(); ++length) {
        std::istringstream in(good.substr(0, length));
        FSGrabMsg loaded;
        EXPECT_FALSE(ReadMessageText(in, loaded)) << "cut after " << length << " bytes";
        EXPECT_TRUE(in.fail()) << "cut after " << length << " bytes";
    }
    std::istringstream whole(good);
    FSGrabMsg loaded;
    EXPECT_TRUE(ReadMessageText(whole, loaded)) << "the closing newline is not needed to read a message";
}

}  // namespace
