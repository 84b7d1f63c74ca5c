// Feeds arbitrary bytes to the decoders. Decoding must stay inside the given
// bytes, both decode overloads must agree, and any input that is valid UTF-8
// must come back byte for byte through decode then encode.
#include "StringConversions.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Strict UTF-8 check: shortest forms only, no surrogates, nothing past U+10FFFF.
bool isValidUtf8(const std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t lead = data[i];
        std::size_t length = 0;
        std::uint32_t value = 0;
        std::uint32_t minimum = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, value = lead & 0x1Fu, minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, value = lead & 0x0Fu, minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, value = lead & 0x07u, minimum = 0x10000;
        } else {
            return false;
        }
        if (size - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((data[i + k] & 0xC0) != 0x80) {
                return false;
            }
            value = (value << 6) | (data[i + k] & 0x3Fu);
        }
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quokka::Utilities;
    const char* text = reinterpret_cast<const char*>(data);
    const std::string bytes(text, size);

    const std::wstring decoded = convertUtf8ToWideString(bytes);
    if (size > 0 && convertUtf8ToWideString(text, size) != decoded) {
        std::abort();
    }
    for (const wchar_t character : decoded) {
        if (character < 0 || character > 0x10FFFF) {
            std::abort();
        }
    }
    if (isValidUtf8(data, size) && convertWideToUtf8String(decoded) != bytes) {
        std::abort();
    }
    decode_percents(bytes);
    return 0;
}
