#include "MessageArchive.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>

namespace KivFileEvent {

namespace {

const char kSignature[] = "serialization::archive";
const std::size_t kSignatureLength = sizeof(kSignature) - 1;
const unsigned kLibraryVersion = 9;

// A length is only a promise: strings grow by this much as their bytes
// actually arrive, so a forged length cannot make us allocate ahead of the data.
const std::size_t kReadStep = 64 * 1024;

static_assert(sizeof(wchar_t) == 4, "wide characters travel as 32-bit codes");

// White space of the classic locale, as a standard extraction skips it.
bool IsClassicSpace(int c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

namespace ArchiveDetail {

unsigned NextClassSlot() {
    static std::atomic<unsigned> next{0};
    return next++;
}

bool ClassSet::Insert(unsigned slot) {
    if (slot < 64) {
        const uint64_t bit = uint64_t{1} << slot;
        if (first64_ & bit) return false;
        first64_ |= bit;
        return true;
    }
    if (std::find(others_.begin(), others_.end(), slot) != others_.end()) return false;
    others_.push_back(slot);
    return true;
}

}  // namespace ArchiveDetail

// ---- writer

MessageTextWriter::MessageTextWriter(std::ostream& out) : out_(out), ok_(true), pendingSize_(0) {
    static const char header[] = "22 serialization::archive 9";
    if (out_.fail() || out_.rdbuf() == nullptr) {
        ok_ = false;
        return;
    }
    Put(header, sizeof(header) - 1);
}

bool MessageTextWriter::BeginToken() {
    if (!ok_) return false;
    if (out_.fail()) {
        ok_ = false;
        return false;
    }
    Put(" ", 1);
    return true;
}

void MessageTextWriter::Put(const char* bytes, std::size_t count) {
    if (pendingSize_ + count > sizeof(pending_)) {
        FlushPending();
        if (!ok_) return;
        if (count > sizeof(pending_)) {
            const std::streamsize written = out_.rdbuf()->sputn(bytes, static_cast<std::streamsize>(count));
            if (written != static_cast<std::streamsize>(count)) {
                out_.setstate(std::ios_base::badbit);
                ok_ = false;
            }
            return;
        }
    }
    std::memcpy(pending_ + pendingSize_, bytes, count);
    pendingSize_ += count;
}

void MessageTextWriter::FlushPending() {
    if (!ok_ || pendingSize_ == 0) return;
    const std::streamsize written =
        out_.rdbuf()->sputn(pending_, static_cast<std::streamsize>(pendingSize_));
    if (written != static_cast<std::streamsize>(pendingSize_)) {
        out_.setstate(std::ios_base::badbit);
        ok_ = false;
    }
    pendingSize_ = 0;
}

void MessageTextWriter::WriteSigned(int64_t value) {
    if (!BeginToken()) return;
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof(digits), value);
    Put(digits, static_cast<std::size_t>(end.ptr - digits));
}

void MessageTextWriter::WriteUnsigned(uint64_t value) {
    if (!BeginToken()) return;
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof(digits), value);
    Put(digits, static_cast<std::size_t>(end.ptr - digits));
}

void MessageTextWriter::WriteString(const std::string& text) {
    WriteUnsigned(text.size());
    if (!BeginToken()) return;
    Put(text.data(), text.size());
}

void MessageTextWriter::WriteWideString(const std::wstring& text) {
    WriteUnsigned(text.size());
    if (!BeginToken()) return;
    Put(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

bool MessageTextWriter::Finish() {
    if (!ok_) return false;
    Put("\n", 1);
    FlushPending();
    if (!ok_) return false;
    out_.flush();
    return !out_.fail();
}

// ---- reader

MessageTextReader::MessageTextReader(std::istream& in) : in_(in), ok_(true) { ReadHeader(); }

void MessageTextReader::Fail(std::ios_base::iostate state) {
    in_.setstate(state);
    ok_ = false;
}

bool MessageTextReader::ReadMagnitude(bool& negative, uint64_t& magnitude) {
    if (!ok_) return false;
    // A standard extraction refuses to start on a stream that is not good.
    if (!in_.good() || in_.rdbuf() == nullptr) {
        Fail(std::ios_base::failbit);
        return false;
    }
    std::streambuf& buffer = *in_.rdbuf();
    const int eof = std::char_traits<char>::eof();
    int c = buffer.sgetc();
    while (c != eof && IsClassicSpace(c)) c = buffer.snextc();
    negative = false;
    if (c == '-' || c == '+') {
        negative = c == '-';
        c = buffer.snextc();
    }
    uint64_t value = 0;
    bool anyDigit = false;
    bool overflow = false;
    while (c >= '0' && c <= '9') {
        const unsigned digit = static_cast<unsigned>(c - '0');
        anyDigit = true;
        if (value > (UINT64_MAX - digit) / 10)
            overflow = true;
        else
            value = value * 10 + digit;
        c = buffer.snextc();
    }
    std::ios_base::iostate state = std::ios_base::goodbit;
    if (c == eof) state |= std::ios_base::eofbit;
    if (!anyDigit || overflow) state |= std::ios_base::failbit;
    if (state != std::ios_base::goodbit) in_.setstate(state);
    if (state & std::ios_base::failbit) {
        ok_ = false;
        return false;
    }
    magnitude = value;
    return true;
}

bool MessageTextReader::ReadSigned(int64_t& value, int64_t min, int64_t max) {
    bool negative = false;
    uint64_t magnitude = 0;
    if (!ReadMagnitude(negative, magnitude)) return false;
    const uint64_t limit = negative ? uint64_t(-(min + 1)) + 1 : uint64_t(max);
    if (magnitude > limit) {
        Fail(std::ios_base::failbit);
        return false;
    }
    value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
    return true;
}

bool MessageTextReader::ReadUnsigned(uint64_t& value, uint64_t max) {
    bool negative = false;
    uint64_t magnitude = 0;
    if (!ReadMagnitude(negative, magnitude)) return false;
    if (magnitude > max) {
        Fail(std::ios_base::failbit);
        return false;
    }
    // As strtoull does, a minus sign negates within the type's range.
    value = negative ? (0 - magnitude) & max : magnitude;
    return true;
}

bool MessageTextReader::ReadBool(uint64_t& value) {
    int64_t number = 0;
    if (!ReadSigned(number, INT64_MIN, INT64_MAX)) return false;
    if (number != 0 && number != 1) {
        Fail(std::ios_base::failbit);
        return false;
    }
    value = static_cast<uint64_t>(number);
    return true;
}

bool MessageTextReader::ReadLength(uint64_t& length, uint64_t maxLength) {
    if (!ReadUnsigned(length, SIZE_MAX)) return false;
    // The one character between a length and its bytes is taken whatever it is.
    if (in_.rdbuf()->sbumpc() == std::char_traits<char>::eof()) {
        Fail(std::ios_base::eofbit | std::ios_base::failbit);
        return false;
    }
    if (length > maxLength) {
        ok_ = false;  // too large to hold: refused, the stream stays usable
        return false;
    }
    return true;
}

bool MessageTextReader::ReadBytes(char* bytes, std::size_t count) {
    const std::streamsize got = in_.rdbuf()->sgetn(bytes, static_cast<std::streamsize>(count));
    if (got != static_cast<std::streamsize>(count)) {
        Fail(std::ios_base::eofbit | std::ios_base::failbit);
        return false;
    }
    return true;
}

void MessageTextReader::ReadString(std::string& text) {
    uint64_t length = 0;
    if (!ReadLength(length, text.max_size())) return;
    text.clear();
    std::size_t done = 0;
    while (done < length) {
        const std::size_t step = std::min<std::size_t>(length - done, kReadStep);
        text.resize(done + step);
        if (!ReadBytes(&text[done], step)) return;
        done += step;
    }
}

void MessageTextReader::ReadWideString(std::wstring& text) {
    uint64_t length = 0;
    if (!ReadLength(length, text.max_size())) return;
    text.clear();
    std::size_t done = 0;
    while (done < length) {
        const std::size_t step = std::min<std::size_t>(length - done, kReadStep / sizeof(wchar_t));
        text.resize(done + step);
        if (!ReadBytes(reinterpret_cast<char*>(&text[done]), step * sizeof(wchar_t))) return;
        done += step;
    }
}

void MessageTextReader::ReadHeader() {
    // The signature is a string like any other: its bytes are taken by count
    // and compared as they pass, so a wrong one is consumed whole.
    uint64_t length = 0;
    if (!ReadLength(length, UINT64_MAX)) return;
    bool same = length == kSignatureLength;
    char piece[256];
    uint64_t done = 0;
    while (done < length) {
        const std::size_t step = static_cast<std::size_t>(std::min<uint64_t>(length - done, sizeof(piece)));
        if (!ReadBytes(piece, step)) return;
        if (same && std::memcmp(piece, kSignature + done, step) != 0) same = false;
        done += step;
    }
    if (!same) {
        ok_ = false;
        return;
    }
    uint64_t version = 0;
    if (!ReadUnsigned(version, UINT16_MAX)) return;
    if (version > kLibraryVersion) ok_ = false;
}

// ---- whole messages

bool WriteMessageText(std::ostream& out, const FSGrabMsg& msg) {
    MessageTextWriter writer(out);
    writer & msg;
    return writer.Finish();
}

bool ReadMessageText(std::istream& in, FSGrabMsg& msg) {
    MessageTextReader reader(in);
    reader & msg;
    return reader.ok();
}

}  // namespace KivFileEvent
