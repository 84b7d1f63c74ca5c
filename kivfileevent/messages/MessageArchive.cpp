#include "MessageArchive.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace KivFileEvent {

namespace {

const char kSignature[] = "serialization::archive";
const std::size_t kSignatureLength = sizeof(kSignature) - 1;
const unsigned kLibraryVersion = 9;

// The signature comes first in a message's first chunk, and no writer cuts
// chunks longer than this. A longer one is no archive header: taken by count,
// it would swallow every later message, quit included.
const uint64_t kLongestSignature = 4096;

// A length is only a promise: strings grow by this much as their bytes
// actually arrive, so a forged length cannot make us allocate ahead of the data.
const std::size_t kReadStep = 64 * 1024;

static_assert(sizeof(wchar_t) == 4, "wide characters travel as 32-bit codes");

}  // namespace

// ---- writer

MessageTextWriter::MessageTextWriter(char* at) : at_(at) {
    static const char header[] = "22 serialization::archive 9";
    std::memcpy(at_, header, sizeof header - 1);
    at_ += sizeof header - 1;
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
    if (length <= kReadStep) {
        text.resize(static_cast<std::size_t>(length));
        if (length > 0) ReadBytes(&text[0], text.size());
        return;
    }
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
    if (length <= kReadStep / sizeof(wchar_t)) {
        text.resize(static_cast<std::size_t>(length));
        if (length > 0) ReadBytes(reinterpret_cast<char*>(&text[0]), text.size() * sizeof(wchar_t));
        return;
    }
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
    if (length > kLongestSignature) {
        Fail(std::ios_base::failbit);
        return;
    }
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
    // The header, then at most a number per field and class information and
    // a space before each string's bytes, then the newline.
    const std::size_t room = 32 + 16 * MessageTextWriter::kNumberRoom + msg.path.size() + msg.newPath.size() +
                             msg.descriptor.path.size() * sizeof(wchar_t);
    const std::size_t start = text.size();
    text.resize(start + room);
    MessageTextWriter writer(&text[start]);
    writer& msg;
    text.resize(static_cast<std::size_t>(writer.Finish() - text.data()));
}

bool ReadMessageText(std::istream& in, FSGrabMsg& msg) {
    MessageTextReader reader(in);
    reader& msg;
    return reader.ok();
}

}  // namespace KivFileEvent
