#include "MessageArchive.h"

#include <algorithm>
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

const int kEnd = std::char_traits<char>::eof();

static_assert(sizeof(wchar_t) == 4, "wide characters travel as 32-bit codes");

// White space of the classic locale, as a standard extraction skips it.
inline bool IsClassicSpace(int c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

inline bool IsDigitCode(int c) {
    return static_cast<unsigned>(c - '0') < 10;
}

// Appends one decimal digit; false once the value no longer fits.
inline bool AddDigit(uint64_t& value, int c) {
    return !__builtin_mul_overflow(value, 10u, &value) &&
           !__builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value);
}

}  // namespace

// ---- writer

MessageTextWriter::MessageTextWriter(std::string& text) : text_(text) {
    text_ += "22 serialization::archive 9";
}

// ---- reader

MessageTextReader::MessageTextReader(std::istream& in) : in_(in), buffer_(in.rdbuf()), ok_(true), atEnd_(false) {
    // A standard extraction refuses to start on a stream that is not good.
    if (buffer_ == nullptr || !in_.good()) {
        Fail(std::ios_base::failbit);
        return;
    }
    ReadHeader();
}

void MessageTextReader::Fail(std::ios_base::iostate state) {
    in_.setstate(state);
    ok_ = false;
}

bool MessageTextReader::ReadNumber(bool& negative, uint64_t& magnitude) {
    if (!ok_) return false;
    if (atEnd_) {
        Fail(std::ios_base::failbit);
        return false;
    }
    int c = buffer_->sgetc();
    while (c != kEnd && IsClassicSpace(c)) c = buffer_->snextc();
    negative = false;
    if (c == '-' || c == '+') {
        negative = c == '-';
        c = buffer_->snextc();
    }
    uint64_t value = 0;
    bool anyDigit = false;
    bool fits = true;
    while (c != kEnd && IsDigitCode(c)) {
        anyDigit = true;
        fits &= AddDigit(value, c);
        c = buffer_->snextc();
    }
    std::ios_base::iostate state = std::ios_base::goodbit;
    if (c == kEnd) {
        state |= std::ios_base::eofbit;
        atEnd_ = true;
    }
    if (!anyDigit || !fits) state |= std::ios_base::failbit;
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
    if (!ReadNumber(negative, magnitude)) return false;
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
    if (!ReadNumber(negative, magnitude)) return false;
    if (magnitude > max) {
        Fail(std::ios_base::failbit);
        return false;
    }
    // As strtoull does, a minus sign negates within the type's range.
    value = negative ? (0 - magnitude) & max : magnitude;
    return true;
}

bool MessageTextReader::CheckBool(bool negative, uint64_t magnitude) {
    if (magnitude == 0 || (magnitude == 1 && !negative)) return true;
    Fail(std::ios_base::failbit);
    return false;
}

bool MessageTextReader::ReadLength(uint64_t& length, uint64_t maxLength) {
    if (!ReadUnsigned(length, SIZE_MAX)) return false;
    if (buffer_->sbumpc() == kEnd) {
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
    const std::streamsize wanted = static_cast<std::streamsize>(count);
    if (buffer_->sgetn(bytes, wanted) != wanted) {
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

// The signature is a string like any other: its bytes are taken by count and
// compared as they pass, so a wrong one is consumed whole.
void MessageTextReader::ReadHeader() {
    uint64_t length = 0;
    if (!ReadLength(length, UINT64_MAX)) return;
    bool same = length == kSignatureLength;
    char piece[256];
    for (uint64_t done = 0; done < length;) {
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

void AppendMessageText(std::string& text, const FSGrabMsg& msg) {
    MessageTextWriter writer(text);
    writer& msg;
    writer.Finish();
}

bool ReadMessageText(std::istream& in, FSGrabMsg& msg) {
    MessageTextReader reader(in);
    reader& msg;
    return reader.ok();
}

}  // namespace KivFileEvent
