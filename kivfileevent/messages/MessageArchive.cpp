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

namespace {

// The reader scans the stream buffer's get area in place, as the library's own
// extractors do. The standard gives no public way in, but a member pointer
// formed inside a derived class may be applied to any stream buffer.
struct GetArea : std::streambuf {
    static const char* Next(std::streambuf& buffer) { return (buffer.*&GetArea::gptr)(); }
    static const char* End(std::streambuf& buffer) { return (buffer.*&GetArea::egptr)(); }
    static void Consume(std::streambuf& buffer, std::ptrdiff_t count) {
        (buffer.*&GetArea::gbump)(static_cast<int>(count));
    }
};

// A byte-by-byte view of the get area for input that may run past it. It
// lives in registers while bytes are scanned, hands the consumed ones to the
// buffer by Commit, and lets the buffer refill only when the view runs dry.
class Scan {
public:
    explicit Scan(std::streambuf& buffer) : buffer_(buffer), next_(GetArea::Next(buffer)), end_(GetArea::End(buffer)) {}

    int Peek() { return next_ < end_ ? static_cast<unsigned char>(*next_) : Refill(); }

    // Only after Peek found a byte. A buffer without a get area hands it out through sbumpc.
    void Advance() {
        if (next_ < end_)
            ++next_;
        else
            buffer_.sbumpc();
    }

    void Commit() { GetArea::Consume(buffer_, next_ - GetArea::Next(buffer_)); }

private:
    int Refill() {
        Commit();
        const int c = buffer_.sgetc();
        next_ = GetArea::Next(buffer_);
        end_ = GetArea::End(buffer_);
        return c;
    }

    std::streambuf& buffer_;
    const char* next_;
    const char* end_;
};

}  // namespace

MessageTextReader::MessageTextReader(std::istream& in)
    : in_(in), ok_(true), atEnd_(false), buffer_(in.rdbuf()), next_(nullptr), end_(nullptr) {
    // A standard extraction refuses to start on a stream that is not good.
    if (buffer_ == nullptr || !in_.good()) {
        Fail(std::ios_base::failbit);
        return;
    }
    Reload();
    ReadHeader();
}

MessageTextReader::~MessageTextReader() {
    if (buffer_ != nullptr) Commit();
}

void MessageTextReader::Commit() {
    GetArea::Consume(*buffer_, next_ - GetArea::Next(*buffer_));
}

void MessageTextReader::Reload() {
    next_ = GetArea::Next(*buffer_);
    end_ = GetArea::End(*buffer_);
}

void MessageTextReader::Fail(std::ios_base::iostate state) {
    in_.setstate(state);
    ok_ = false;
}

bool MessageTextReader::FailNumber() {
    Fail(std::ios_base::failbit);
    return false;
}

// The standard extraction: white space, an optional sign, digits, where the
// buffer may have to refill on the way.
bool MessageTextReader::ReadNumberInGeneral(bool& negative, uint64_t& magnitude) {
    if (!ok_) return false;
    if (atEnd_) return FailNumber();
    Commit();
    Scan scan(*buffer_);
    int c = scan.Peek();
    while (c != kEnd && IsClassicSpace(c)) {
        scan.Advance();
        c = scan.Peek();
    }
    negative = false;
    if (c == '-' || c == '+') {
        negative = c == '-';
        scan.Advance();
        c = scan.Peek();
    }
    uint64_t value = 0;
    bool anyDigit = false;
    bool fits = true;
    while (c != kEnd && IsDigitCode(c)) {
        anyDigit = true;
        fits &= AddDigit(value, c);
        scan.Advance();
        c = scan.Peek();
    }
    scan.Commit();
    Reload();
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

bool MessageTextReader::TakeSeparatorInGeneral() {
    Commit();
    const int c = buffer_->sbumpc();
    Reload();
    if (c == kEnd) {
        Fail(std::ios_base::eofbit | std::ios_base::failbit);
        return false;
    }
    return true;
}

// With the view committed: from the buffer, refilling it as needed.
bool MessageTextReader::ReadBytes(char* bytes, std::size_t count) {
    const char* const start = GetArea::Next(*buffer_);
    const std::size_t here = std::min<std::size_t>(count, static_cast<std::size_t>(GetArea::End(*buffer_) - start));
    if (here > 0) {
        std::memcpy(bytes, start, here);
        GetArea::Consume(*buffer_, static_cast<std::ptrdiff_t>(here));
    }
    if (here == count) return true;
    const std::streamsize rest = static_cast<std::streamsize>(count - here);
    if (buffer_->sgetn(bytes + here, rest) != rest) {
        Fail(std::ios_base::eofbit | std::ios_base::failbit);
        return false;
    }
    return true;
}

void MessageTextReader::ReadLongString(std::string& text, uint64_t length) {
    Commit();
    text.clear();
    std::size_t done = 0;
    while (done < length) {
        const std::size_t step = std::min<std::size_t>(length - done, kReadStep);
        text.resize(done + step);
        if (!ReadBytes(&text[done], step)) break;
        done += step;
    }
    Reload();
}

void MessageTextReader::ReadWideString(std::wstring& text) {
    uint64_t length = 0;
    if (!ReadLength(length, text.max_size())) return;
    if (static_cast<uint64_t>(end_ - next_) / sizeof(wchar_t) >= length) {
        text.resize(static_cast<std::size_t>(length));
        if (length == 0) return;  // the view may be empty, without even a buffer
        std::memcpy(&text[0], next_, length * sizeof(wchar_t));
        next_ += length * sizeof(wchar_t);
        return;
    }
    Commit();
    text.clear();
    std::size_t done = 0;
    while (done < length) {
        const std::size_t step = std::min<std::size_t>(length - done, kReadStep / sizeof(wchar_t));
        text.resize(done + step);
        if (!ReadBytes(reinterpret_cast<char*>(&text[done]), step * sizeof(wchar_t))) break;
        done += step;
    }
    Reload();
}

void MessageTextReader::ReadHeader() {
    static const char usual[] = "22 serialization::archive";
    const std::ptrdiff_t usualLength = sizeof(usual) - 1;
    // A message usually begins a fresh fill of the buffer (a new chunk from a pipe).
    if (next_ == end_) {
        Commit();
        const int first = buffer_->sgetc();
        Reload();
        if (first == kEnd) {
            Fail(std::ios_base::eofbit | std::ios_base::failbit);
            return;
        }
    }
    if (end_ - next_ >= usualLength && std::memcmp(next_, usual, usualLength) == 0) {
        next_ += usualLength;
    } else {
        uint64_t length = 0;
        if (!ReadLength(length, UINT64_MAX)) return;
        Commit();
        ReadOtherSignature(length);
        Reload();
        if (!ok_) return;
    }
    uint64_t version = 0;
    if (!ReadUnsigned(version, UINT16_MAX)) return;
    if (version > kLibraryVersion) ok_ = false;
}

// The signature is a string like any other: its bytes are taken by count and
// compared as they pass, so a wrong one is consumed whole.
void MessageTextReader::ReadOtherSignature(uint64_t length) {
    bool same = length == kSignatureLength;
    char piece[256];
    uint64_t done = 0;
    while (done < length) {
        const std::size_t step = static_cast<std::size_t>(std::min<uint64_t>(length - done, sizeof(piece)));
        if (!ReadBytes(piece, step)) return;
        if (same && std::memcmp(piece, kSignature + done, step) != 0) same = false;
        done += step;
    }
    if (!same) ok_ = false;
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
