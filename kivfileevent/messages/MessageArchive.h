#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "FSGrabMsg.h"

// The text form every message travels in, written and read without the
// serialization library but driven by the same `serialize` templates:
//
//   "22 serialization::archive 9", then one token per field in the order the
//   record lists them, each after one space; "0 0" (tracking flag, class
//   version) before the first object of each class; strings as length, one
//   space, raw bytes; wide strings as length L, one space, 4*L bytes in native
//   order; a closing newline.
//
// Both sides work on the stream's buffer directly, so numbers are plain
// classic-locale digits whatever locale the stream or the program carries.
// Neither side throws exceptions of its own. The common steps are inline so
// that a record's field list compiles to straight code; the rest is out of line.

namespace KivFileEvent {

namespace ArchiveDetail {

unsigned NextClassSlot();

// A small number per record class, handed out at first use.
template <class T>
unsigned ClassSlot() {
    static const unsigned slot = NextClassSlot();
    return slot;
}

// Record classes whose class information an archive has already handled.
class ClassSet {
public:
    // True when `slot` was not in the set yet.
    bool Insert(unsigned slot) {
        if (slot >= 64) return InsertOther(slot);
        const uint64_t bit = uint64_t{1} << slot;
        const bool fresh = (first64_ & bit) == 0;
        first64_ |= bit;
        return fresh;
    }

private:
    bool InsertOther(unsigned slot);

    uint64_t first64_ = 0;
    std::vector<unsigned> others_;
};

}  // namespace ArchiveDetail

// Writes one archive onto `out`, which is not owned and must outlive the
// writer. The constructor writes the header. Once the stream fails nothing
// more is written and the writer stays failed.
class MessageTextWriter {
public:
    explicit MessageTextWriter(std::ostream& out);

    MessageTextWriter(const MessageTextWriter&) = delete;
    MessageTextWriter& operator=(const MessageTextWriter&) = delete;

    template <class T>
    MessageTextWriter& operator&(const T& value) {
        if constexpr (std::is_same_v<T, bool>) {
            WriteUnsigned(value ? 1 : 0);
        } else if constexpr (std::is_enum_v<T>) {
            WriteSigned(static_cast<int>(value));
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            WriteSigned(value);
        } else if constexpr (std::is_integral_v<T>) {
            WriteUnsigned(value);
        } else if constexpr (std::is_same_v<T, std::string>) {
            WriteUnsigned(value.size());
            WriteRaw(value.data(), value.size());
        } else if constexpr (std::is_same_v<T, std::wstring>) {
            WriteUnsigned(value.size());
            WriteRaw(reinterpret_cast<const char*>(value.data()), value.size() * sizeof(wchar_t));
        } else {
            static_assert(std::is_class_v<T>, "no text form for this type");
            if (classesSeen_.Insert(ArchiveDetail::ClassSlot<T>())) {
                WriteUnsigned(0);  // tracking flag: records are never saved through pointers
                WriteUnsigned(0);  // class version
            }
            // The field list is one template for saving and loading alike, hence not const.
            const_cast<T&>(value).serialize(*this, 0u);
        }
        return *this;
    }

    // Writes the closing newline and flushes the stream. True when every byte
    // of the archive went into the stream. A flush that could not pass the bytes
    // on to the device is not seen here: streams do not report it.
    bool Finish();

private:
    static const std::size_t kNumberRoom = 1 + 20;  // a space and any 64-bit number

    void WriteSigned(int64_t value) {
        if (value >= 0 && value < 10) return WriteDigit(static_cast<unsigned>(value));
        WriteNumber(value);
    }
    void WriteUnsigned(uint64_t value) {
        if (value < 10) return WriteDigit(static_cast<unsigned>(value));
        WriteNumber(value);
    }
    void WriteDigit(unsigned digit) {
        if (Room() < 2 && !MakeRoom(2)) return;
        char* at = next_;
        at[0] = ' ';
        at[1] = static_cast<char>('0' + digit);
        next_ = at + 2;
    }
    // A space, then the bytes; written even when there are none.
    void WriteRaw(const char* bytes, std::size_t count) {
        if (Room() < 1 + count) return WriteLongRaw(bytes, count);
        char* at = next_;
        *at = ' ';
        std::memcpy(at + 1, bytes, count);
        next_ = at + 1 + count;
    }
    std::size_t Room() const { return static_cast<std::size_t>(pending_ + sizeof(pending_) - next_); }

    void WriteNumber(int64_t value);
    void WriteNumber(uint64_t value);
    void WriteLongRaw(const char* bytes, std::size_t count);
    bool MakeRoom(std::size_t count);
    void FlushPending();

    std::ostream& out_;
    bool ok_;
    ArchiveDetail::ClassSet classesSeen_;
    // Tokens gather here, so that the stream sees one write per message unless
    // a string is too long for it. Bytes gathered after a failure never leave.
    char* next_;
    char pending_[512];
};

// Reads one archive from `in`, which is not owned and must outlive the reader.
// The constructor reads the header. The reader takes nothing after the last
// byte of the last field, so bytes of a following archive stay in the stream.
// While it lives it scans the stream buffer's input in place and hands back
// the position it reached when it is destroyed; the stream is not to be used
// by others in the meantime.
//
// A refused header (signature other than "serialization::archive", library
// version above 9) or a length too large to hold leaves the stream usable. A
// number that cannot be read, a bool other than 0 or 1, and input that ends
// early fail the stream, as a standard extraction does, and the stream stays
// failed: every later reader on it is refused at once.
class MessageTextReader {
public:
    explicit MessageTextReader(std::istream& in);
    ~MessageTextReader();

    MessageTextReader(const MessageTextReader&) = delete;
    MessageTextReader& operator=(const MessageTextReader&) = delete;

    template <class T>
    MessageTextReader& operator&(T& value) {
        if (!ok_) return *this;
        if constexpr (std::is_same_v<T, bool>) {
            bool negative = false;
            uint64_t number = 0;
            if (ReadNumber(negative, number) && CheckBool(negative, number)) value = number != 0;
        } else if constexpr (std::is_enum_v<T>) {
            int64_t number = 0;
            if (ReadSigned(number, INT32_MIN, INT32_MAX)) value = static_cast<T>(number);
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            int64_t number = 0;
            if (ReadSigned(number, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()))
                value = static_cast<T>(number);
        } else if constexpr (std::is_integral_v<T>) {
            uint64_t number = 0;
            if (ReadUnsigned(number, std::numeric_limits<T>::max())) value = static_cast<T>(number);
        } else if constexpr (std::is_same_v<T, std::string>) {
            ReadString(value);
        } else if constexpr (std::is_same_v<T, std::wstring>) {
            ReadWideString(value);
        } else {
            static_assert(std::is_class_v<T>, "no text form for this type");
            uint64_t classVersion = 0;
            if (classesSeen_.Insert(ArchiveDetail::ClassSlot<T>())) {
                bool negative = false;
                uint64_t tracking = 0;
                if (!ReadNumber(negative, tracking) || !CheckBool(negative, tracking) ||
                    !ReadUnsigned(classVersion, UINT32_MAX))
                    return *this;
            }
            value.serialize(*this, static_cast<unsigned>(classVersion));
        }
        return *this;
    }

    // True while the header was accepted and every field so far was read.
    bool ok() const { return ok_; }

private:
    static bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

    // A number after exactly one space, wholly in view: the form every writer
    // of this text produces. Anything else takes the general extraction.
    bool ReadNumber(bool& negative, uint64_t& magnitude) {
        const char* at = next_;
        if (end_ - at > 2 && at[0] == ' ' && IsDigit(at[1])) {
            uint64_t value = static_cast<unsigned>(at[1] - '0');
            at += 2;
            // Below this bound one more digit cannot overflow.
            while (at < end_ && IsDigit(*at) && value < UINT64_MAX / 10 - 1)
                value = value * 10 + static_cast<unsigned>(*at++ - '0');
            if (at < end_ && !IsDigit(*at)) {
                next_ = at;
                negative = false;
                magnitude = value;
                return true;
            }
        }
        return ReadNumberInGeneral(negative, magnitude);
    }
    bool ReadSigned(int64_t& value, int64_t min, int64_t max) {
        bool negative = false;
        uint64_t magnitude = 0;
        if (!ReadNumber(negative, magnitude)) return false;
        const uint64_t limit = negative ? uint64_t(-(min + 1)) + 1 : uint64_t(max);
        if (magnitude > limit) return FailNumber();
        value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
        return true;
    }
    bool ReadUnsigned(uint64_t& value, uint64_t max) {
        bool negative = false;
        uint64_t magnitude = 0;
        if (!ReadNumber(negative, magnitude)) return false;
        if (magnitude > max) return FailNumber();
        // As strtoull does, a minus sign negates within the type's range.
        value = negative ? (0 - magnitude) & max : magnitude;
        return true;
    }
    bool CheckBool(bool negative, uint64_t magnitude) {
        if (magnitude == 0 || (magnitude == 1 && !negative)) return true;
        return FailNumber();
    }
    // A length, then the one character after it, taken whatever it is.
    bool ReadLength(uint64_t& length, uint64_t maxLength) {
        if (!ReadUnsigned(length, SIZE_MAX)) return false;
        if (next_ < end_)
            ++next_;
        else if (!TakeSeparatorInGeneral())
            return false;
        if (length > maxLength) {
            ok_ = false;  // too large to hold: refused, the stream stays usable
            return false;
        }
        return true;
    }
    void ReadString(std::string& text) {
        uint64_t length = 0;
        if (!ReadLength(length, text.max_size())) return;
        if (static_cast<uint64_t>(end_ - next_) < length) return ReadLongString(text, length);
        text.assign(next_, static_cast<std::size_t>(length));
        next_ += length;
    }

    bool ReadNumberInGeneral(bool& negative, uint64_t& magnitude);
    bool TakeSeparatorInGeneral();
    bool FailNumber();
    void ReadLongString(std::string& text, uint64_t length);
    void ReadWideString(std::wstring& text);
    bool ReadBytes(char* bytes, std::size_t count);
    void ReadHeader();
    void ReadOtherSignature(uint64_t length);
    void Fail(std::ios_base::iostate state);
    void Commit();
    void Reload();

    std::istream& in_;
    bool ok_;
    // A number ended at the end of input: as for a standard extraction, the
    // next one fails. Kept here, as nothing but this reader touches the stream.
    bool atEnd_;
    ArchiveDetail::ClassSet classesSeen_;
    std::streambuf* buffer_;
    // The buffered input not yet consumed; next_ runs ahead of the buffer's
    // own position until Commit.
    const char* next_;
    const char* end_;
};

// One whole message as one archive, newline included, then a flush.
bool WriteMessageText(std::ostream& out, const FSGrabMsg& msg);
// One whole message; the closing newline is left in the stream.
bool ReadMessageText(std::istream& in, FSGrabMsg& msg);

}  // namespace KivFileEvent
