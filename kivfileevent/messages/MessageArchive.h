#pragma once

#include <cstddef>
#include <cstdint>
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
// Neither side throws exceptions of its own.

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
    bool Insert(unsigned slot);

private:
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
            WriteString(value);
        } else if constexpr (std::is_same_v<T, std::wstring>) {
            WriteWideString(value);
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
    void WriteSigned(int64_t value);
    void WriteUnsigned(uint64_t value);
    void WriteString(const std::string& text);
    void WriteWideString(const std::wstring& text);
    bool BeginToken();
    void Put(const char* bytes, std::size_t count);
    void FlushPending();

    std::ostream& out_;
    bool ok_;
    ArchiveDetail::ClassSet classesSeen_;
    std::size_t pendingSize_;
    // Small tokens gather here so that the stream sees a few large writes.
    char pending_[256];
};

// Reads one archive from `in`, which is not owned and must outlive the reader.
// The constructor reads the header. The reader takes nothing after the last
// byte of the last field, so bytes of a following archive stay in the stream.
//
// A refused header (signature other than "serialization::archive", library
// version above 9) or a length too large to hold leaves the stream usable. A
// number that cannot be read, a bool other than 0 or 1, and input that ends
// early fail the stream, as a standard extraction does, and the stream stays
// failed: every later reader on it is refused at once.
class MessageTextReader {
public:
    explicit MessageTextReader(std::istream& in);

    MessageTextReader(const MessageTextReader&) = delete;
    MessageTextReader& operator=(const MessageTextReader&) = delete;

    template <class T>
    MessageTextReader& operator&(T& value) {
        if (!ok_) return *this;
        if constexpr (std::is_same_v<T, bool>) {
            uint64_t number = 0;
            if (ReadBool(number)) value = number != 0;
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
                uint64_t tracking = 0;
                if (!ReadBool(tracking) || !ReadUnsigned(classVersion, UINT32_MAX)) return *this;
            }
            value.serialize(*this, static_cast<unsigned>(classVersion));
        }
        return *this;
    }

    // True while the header was accepted and every field so far was read.
    bool ok() const { return ok_; }

private:
    bool ReadSigned(int64_t& value, int64_t min, int64_t max);
    bool ReadUnsigned(uint64_t& value, uint64_t max);
    bool ReadBool(uint64_t& value);
    bool ReadMagnitude(bool& negative, uint64_t& magnitude);
    bool ReadLength(uint64_t& length, uint64_t maxLength);
    void ReadString(std::string& text);
    void ReadWideString(std::wstring& text);
    bool ReadBytes(char* bytes, std::size_t count);
    void ReadHeader();
    void Fail(std::ios_base::iostate state);

    std::istream& in_;
    bool ok_;
    ArchiveDetail::ClassSet classesSeen_;
};

// One whole message as one archive, newline included, then a flush.
bool WriteMessageText(std::ostream& out, const FSGrabMsg& msg);
// One whole message; the closing newline is left in the stream.
bool ReadMessageText(std::istream& in, FSGrabMsg& msg);

}  // namespace KivFileEvent
