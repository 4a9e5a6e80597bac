// Buffers of the data operations: capacities that come from the request, bytes to
// send decoded from Base64, and received bytes encoded back.
#ifndef OVK_ENGINE_OP_BUFFERS_H
#define OVK_ENGINE_OP_BUFFERS_H

#include "common/base64.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

namespace ovk {

// compat: engine lengths are 16 bits wide, so a text or capacity is taken modulo this;
// pages that size the retry count the same way
inline constexpr uint32_t kEngineLengthModulus = 0x10000;

// A buffer of n bytes, left unfilled: a capacity may be as large as 4 294 967 295
// and must neither touch that much memory nor end the process when it cannot be
// had. Throws std::bad_alloc then, which the operations answer with "14".
inline std::unique_ptr<uint8_t[]> AllocateUnfilled(std::size_t n) {
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[n]);
    if (!buffer)
        throw std::bad_alloc();
    return buffer;
}

// The low 16 bits of a capacity: what the engine is told it may fill.
inline uint16_t EngineLength(uint32_t value) {
    return static_cast<uint16_t>(value);
}

struct DecodedBytes {
    std::unique_ptr<uint8_t[]> bytes; // as many bytes as characters were read
    std::size_t textChars = 0;        // characters read: the text length modulo 65 536
    uint16_t length = 0;              // bytes decoded
};

// Decodes the first (length modulo 65 536) characters of text: the engine takes a
// 16-bit length, so only that much of a longer text is read.
inline DecodedBytes DecodeBase64Prefix(const std::string &text) {
    DecodedBytes out;
    out.textChars = text.size() % kEngineLengthModulus;
    out.bytes = AllocateUnfilled(out.textChars);
    if (out.textChars > 0)
        out.length =
            static_cast<uint16_t>(DecodeBase64(text.data(), out.textChars, out.bytes.get()));
    return out;
}

// The first n bytes of a received buffer as one line of Base64; n is bounded by the
// buffer's size, so an engine that reports more than it was offered cannot make the
// plug-in read past the buffer.
inline std::string EncodeReceived(const uint8_t *buffer, std::size_t bufferSize, std::size_t n) {
    return EncodeBase64Line(buffer, std::min(n, bufferSize));
}

} // namespace ovk

#endif
