// Boost.Serialization's text archives as the independent reference: over
// generated messages our bytes are theirs with only the header's library
// version changed, and their reader loads our bytes to the same fields.

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/string.hpp>
#include <gtest/gtest.h>

#include "FSGrabMsg.h"
#include "MessageArchive.h"
#include "TestMessages.h"

using MessageTesting::Encode;
using MessageTesting::MessageOfTextSize;
using MessageTesting::Printable;
using MessageTesting::SameMessage;

namespace {

// Boost's text archive writes its closing newline in its destructor, so the archive lives in an
// inner block and the string is taken after that block ends. Taken any earlier, it would lack the
// last byte and could not equal our text, which ends in a newline.
std::string BoostEncode(const FSGrabMsg& msg) {
    std::ostringstream out;
    {
        boost::archive::text_oarchive archive(out);
        archive << msg;
    }
    return out.str();
}

// The constructor of the archive already reads the header and may throw, so it stands inside the
// try with the extraction. A refusal is recorded as a non-fatal failure and returned as false; msg
// may then be partly filled.
bool BoostDecode(const std::string& text, FSGrabMsg& msg) {
    std::istringstream in(text);
    try {
        boost::archive::text_iarchive archive(in);
        archive >> msg;
        return true;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "Boost refused our text: " << error.what();
        return false;
    }
}

// Boost writes its own library version; everything after it must be equal.
std::string WithOurVersion(const std::string& boostText) {
    const std::string prefix = "22 serialization::archive ";
    // The search starts behind the 26 bytes of the prefix, so it finds the space after the
    // version: "22 serialization::archive 19 0 0" becomes "22 serialization::archive 9 0 0", that
    // space coming from the kept tail.
    const std::size_t versionEnd = boostText.find(' ', prefix.size());
    // Text with another header comes back unchanged, so that the comparison shows it as it is.
    if (boostText.compare(0, prefix.size(), prefix) != 0 || versionEnd == std::string::npos) return boostText;
    return prefix + "9" + boostText.substr(versionEnd);
}

// The standard fixes the sequence of mt19937_64, and the draws use a plain remainder instead of a
// library distribution, so a seed gives the same messages with any standard library. All draws
// share one engine: adding, dropping or moving one changes every message after it.
class MessageGenerator {
public:
    explicit MessageGenerator(uint64_t seed) : random_(seed) {}

    FSGrabMsg Next() {
        FSGrabMsg msg;
        msg.type = static_cast<MsgType>(Int32({0, 1, 2, 3, 4, 5, -1, INT32_MIN, INT32_MAX}));
        msg.event = static_cast<KivFileEvent::EventType>(Int32({0, 1, 2, 3, 4, 8, 9, 10, 13, -1, INT32_MIN}));
        msg.descriptor.path = Wide(Below(40));
        msg.descriptor.recursive = Below(2) == 1;
        const uint64_t cookies[] = {0, UINT64_MAX, 0xFFF, random_()};
        msg.descriptor.cookie = cookies[Below(4)];
        msg.path = Bytes(Below(60));
        msg.newPath = Below(3) == 0 ? std::string() : Bytes(Below(60));
        return msg;
    }

private:
    // Gives 0 to bound - 1; bound must not be 0.
    uint64_t Below(uint64_t bound) { return random_() % bound; }

    // One draw in four is any 32-bit pattern, the others come from the list, which must not be
    // empty. Values without an enumerator are wanted, since the text carries plain numbers.
    int32_t Int32(std::initializer_list<int32_t> usual) {
        if (Below(4) == 0) return static_cast<int32_t>(static_cast<uint32_t>(random_()));
        return usual.begin()[Below(usual.size())];
    }

    // One character in eight is any value up to 0x10FFFF, surrogates included.
    std::wstring Wide(uint64_t length) {
        // ASCII, Latin-1, BMP, beyond the BMP, the last code point, separators and NUL.
        const wchar_t usual[] = {L'a', L'/', L' ', L'\n', L'\0', 0xE9, 0x4E2D, 0xFFFD, 0x1F600, 0x10348, 0x10FFFF};
        std::wstring text;
        for (uint64_t i = 0; i < length; ++i)
            text += Below(8) == 0 ? static_cast<wchar_t>(Below(0x110000)) : usual[Below(std::size(usual))];
        return text;
    }

    // One byte in four is any value, so the result is often not valid UTF-8. Indexing by sizeof
    // works because an element is one byte.
    std::string Bytes(uint64_t length) {
        const char usual[] = {'a', 'Z', '/', '.', ' ', '\n', '\0', '\r', '\t', '\x7F', '\x80', '\xC3', '\xA9', '\xFF'};
        std::string text;
        for (uint64_t i = 0; i < length; ++i)
            text += Below(4) == 0 ? static_cast<char>(Below(256)) : usual[Below(sizeof(usual))];
        return text;
    }

    std::mt19937_64 random_;
};

// The fixed seed makes each call return the same 3007 messages, so an index in a failure names the
// same message in all tests here: 0 is the default, 1 to 5 the chosen sizes, 6 the large one, and
// generated ones start at 7.
std::vector<FSGrabMsg> ReferenceMessages() {
    std::vector<FSGrabMsg> messages;
    messages.push_back(FSGrabMsg());
    for (std::size_t size : {4095, 4096, 4097, 8192, 8193}) messages.push_back(MessageOfTextSize(size));
    FSGrabMsg large;
    large.newPath.assign(5000, '\n');
    large.descriptor.path.assign(1500, static_cast<wchar_t>(0x1F600));
    messages.push_back(large);
    MessageGenerator generator(20261221);
    for (int i = 0; i < 3000; ++i) messages.push_back(generator.Next());
    return messages;
}

TEST(BoostReference, OurBytesAreBoostsWithLibraryVersionNine) {
    int mismatches = 0;
    const std::vector<FSGrabMsg> messages = ReferenceMessages();
    // Stops after five mismatches, since one fault in the format would otherwise print thousands
    // of messages.
    for (std::size_t i = 0; i < messages.size() && mismatches < 5; ++i) {
        const std::string ours = Encode(messages[i]);
        const std::string boost = WithOurVersion(BoostEncode(messages[i]));
        if (ours != boost) {
            ++mismatches;
            ADD_FAILURE() << "message " << i << "\n  ours:  " << Printable(ours) << "\n  boost: " << Printable(boost);
        }
    }
}

TEST(BoostReference, BoostAndWeReadOurBytesToTheSameFields) {
    int mismatches = 0;
    const std::vector<FSGrabMsg> messages = ReferenceMessages();
    for (std::size_t i = 0; i < messages.size() && mismatches < 5; ++i) {
        const std::string ours = Encode(messages[i]);
        FSGrabMsg byBoost;
        FSGrabMsg byUs;
        std::istringstream in(ours);
        const bool boostRead = BoostDecode(ours, byBoost);
        const bool weRead = KivFileEvent::ReadMessageText(in, byUs);
        const auto boostSame = SameMessage(messages[i], byBoost);
        const auto weSame = SameMessage(messages[i], byUs);
        if (!boostRead || !weRead || !boostSame || !weSame) {
            ++mismatches;
            ADD_FAILURE() << "message " << i << (weRead ? "" : ": we refused it")
                          << "\n  boost: " << boostSame.message() << "\n  ours: " << weSame.message();
        }
    }
}

// The closing newline of each message is still unread when the next read starts, so this also
// shows that leading white space is skipped. The asserts end the test at the first error, because
// a reader out of step would fail on all that follows.
TEST(BoostReference, AllMessagesInOneStream) {
    const std::vector<FSGrabMsg> messages = ReferenceMessages();
    std::string stream;
    for (const FSGrabMsg& msg : messages) stream += Encode(msg);
    std::istringstream in(stream);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        FSGrabMsg loaded;
        ASSERT_TRUE(KivFileEvent::ReadMessageText(in, loaded)) << "message " << i;
        ASSERT_TRUE(SameMessage(messages[i], loaded)) << "message " << i;
    }
}

}  // namespace
