// One caller-owned output buffer together with the in/out length that goes with it
// (capacity on entry, byte count or need on return).
#ifndef OVK_SIM_OUT_BUFFER_H
#define OVK_SIM_OUT_BUFFER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tpxsim {

class OutBuffer {
public:
    static OutBuffer With16(uint16_t *length, uint8_t *buffer) {
        return OutBuffer(length, nullptr, buffer);
    }
    static OutBuffer With32(uint32_t *length, uint8_t *buffer) {
        return OutBuffer(nullptr, length, buffer);
    }

    bool LengthNull() const { return length16_ == nullptr && length32_ == nullptr; }
    bool BufferNull() const { return buffer_ == nullptr; }

    // What the caller offered, read once on entry: later writes to the length do not
    // change it. 0 when there is no length to read it from.
    uint32_t Capacity() const { return capacity_; }

    // Writes as much of bytes as the capacity allows, never through a NULL buffer.
    // Returns the number of bytes written.
    std::size_t Write(const std::vector<uint8_t> &bytes) {
        if (buffer_ == nullptr)
            return 0;
        std::size_t n = std::min<std::size_t>(bytes.size(), capacity_);
        if (n > 0)
            std::memcpy(buffer_, bytes.data(), n);
        return n;
    }

    // Nothing happens without a length; a 16-bit length keeps the low 16 bits.
    void SetLength(uint32_t value) {
        if (length16_ != nullptr)
            *length16_ = static_cast<uint16_t>(value);
        else if (length32_ != nullptr)
            *length32_ = value;
    }

private:
    OutBuffer(uint16_t *length16, uint32_t *length32, uint8_t *buffer)
        : length16_(length16), length32_(length32), buffer_(buffer),
          capacity_(length16 != nullptr   ? *length16
                    : length32 != nullptr ? *length32
                                          : 0) {}

    uint16_t *length16_;
    uint32_t *length32_;
    uint8_t *buffer_;
    uint32_t capacity_;
};

} // namespace tpxsim

#endif
