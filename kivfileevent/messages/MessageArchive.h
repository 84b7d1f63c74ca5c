#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <limits>
#include <string>
#include <type_traits>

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
// Numbers are plain classic-locale digits whatever locale the program or the
// stream carries. Neither side throws exceptions of its own.

namespace KivFileEvent {

// Class information goes before the first object of each record class in an
// archive. A message holds one object of each of its two classes.
class FirstObjects {
public:
    // True the first time it is asked about T.
    template <class T>
    bool Take() {
        static_assert(std::is_same_v<T, FSGrabMsg> || std::is_same_v<T, PathDescriptor>,
                      "only the message's own record classes have a text form");
        bool& seen = std::is_same_v<T, FSGrabMsg> ? messageSeen_ : descriptorSeen_;
        const bool first = !seen;
        seen = true;
        return first;
    }

private:
    bool messageSeen_ = false;
    bool descriptorSeen_ = false;
};

// Writes one archive from `at` on, into room that the caller has made for
// the longest text the record can have (see AppendMessageText). The
// constructor writes the header, Finish the closing newline.
class MessageTextWriter {
public:
    // Room for any number with the space before it.
    static constexpr std::size_t kNumberRoom = 1 + 20;

    explicit MessageTextWriter(char* at);

    MessageTextWriter(const MessageTextWriter&) = delete;
    MessageTextWriter& operator=(const MessageTextWriter&) = delete;

    template <class T>
    MessageTextWriter& operator&(const T& value) {
        if constexpr (std::is_same_v<T, bool>) {
            WriteNumber(value ? 1 : 0);
        } else if constexpr (std::is_enum_v<T>) {
            WriteNumber(static_cast<int>(value));
        } else if constexpr (std::is_integral_v<T>) {
            WriteNumber(value);
        } else if constexpr (std::is_same_v<T, std::string>) {
            WriteNumber(value.size());
            WriteRaw(value.data(), value.size());
        } else if constexpr (std::is_same_v<T, std::wstring>) {
            WriteNumber(value.size());
            WriteRaw(reinterpret_cast<const char*>(value.data()), value.size() * sizeof(wchar_t));
        } else {
            if (classes_.Take<T>()) {
                WriteNumber(0);  // tracking flag: records are never saved through pointers
                WriteNumber(0);  // class version
            }
            // The field list is one template for saving and loading alike, hence not const.
            const_cast<T&>(value).serialize(*this, 0u);
        }
        return *this;
    }

    // Returns the end of the text.
    char* Finish() {
        *at_++ = '\n';
        return at_;
    }

private:
    template <class Number>
    void WriteNumber(Number value) {
        *at_++ = ' ';
        at_ = std::to_chars(at_, at_ + kNumberRoom, value).ptr;
    }
    // A space, then the bytes; written even when there are none.
    void WriteRaw(const char* bytes, std::size_t count) {
        *at_++ = ' ';
        std::memcpy(at_, bytes, count);
        at_ += count;
    }

    char* at_;
    FirstObjects classes_;
};

// Reads one archive from `in`, which is not owned and must outlive the reader.
// The constructor reads the header. The reader takes nothing after the last
// byte of the last field, so bytes of a following archive stay in the stream.
//
// A refused header (signature other than "serialization::archive", library
// version above 9) or a length too large to hold leaves the stream usable. A
// number that cannot be read, a bool other than 0 or 1, a signature longer
// than a chunk (4096 bytes) and input that ends early fail the stream, as a standard extraction does, and the stream
// stays failed: every later reader on it is refused at once.
class MessageTextReader {
public:
    explicit MessageTextReader(std::istream& in);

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
            uint64_t classVersion = 0;
            if (classes_.Take<T>()) {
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
    static constexpr int kEnd = std::char_traits<char>::eof();
    // White space of the classic locale, as a standard extraction skips it.
    static bool IsSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
    static bool IsDigit(int c) { return static_cast<unsigned>(c - '0') < 10; }

    // The standard extraction in the classic locale: white space, an optional
    // sign, digits. Inline, with the rest of the common steps, so that a
    // record's field list compiles to straight code.
    bool ReadNumber(bool& negative, uint64_t& magnitude) {
        if (!ok_) return false;
        if (atEnd_) return FailNumber();
        std::streambuf& buffer = *buffer_;
        int c = buffer.sgetc();
        while (IsSpace(c)) c = buffer.snextc();
        negative = false;
        if (c == '-' || c == '+') {
            negative = c == '-';
            c = buffer.snextc();
        }
        uint64_t value = 0;
        bool anyDigit = false;
        bool fits = true;
        for (; IsDigit(c); c = buffer.snextc()) {
            anyDigit = true;
            fits &= !__builtin_mul_overflow(value, 10u, &value) &&
                    !__builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value);
        }
        if (c == kEnd) {
            // As a standard extraction does, the number stands, and the next one fails.
            in_.setstate(std::ios_base::eofbit);
            atEnd_ = true;
        }
        if (!anyDigit || !fits) return FailNumber();
        magnitude = value;
        return true;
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
    bool FailNumber() {
        Fail(std::ios_base::failbit);
        return false;
    }
    void ReadString(std::string& text);
    void ReadWideString(std::wstring& text);
    bool ReadBytes(char* bytes, std::size_t count);
    void ReadHeader();
    void Fail(std::ios_base::iostate state);

    std::istream& in_;
    std::streambuf* buffer_;
    bool ok_;
    // A number ended at the end of input: as for a standard extraction, the
    // next one fails. Kept here, as nothing but this reader touches the stream.
    bool atEnd_;
    FirstObjects classes_;
};

// Appends one whole message as one archive, newline included. Throws only
// std::bad_alloc.
void AppendMessageText(std::string& text, const FSGrabMsg& msg);
// One whole message; the closing newline is left in the stream.
bool ReadMessageText(std::istream& in, FSGrabMsg& msg);

}  // namespace KivFileEvent
