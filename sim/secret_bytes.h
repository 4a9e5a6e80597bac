// Bytes that must not outlive their use: seeds, keys, plain token contents. Wiped with
// OPENSSL_cleanse (which the compiler may not drop) whenever they are released.
#ifndef OVK_SIM_SECRET_BYTES_H
#define OVK_SIM_SECRET_BYTES_H

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tpxsim {

class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size) {}
    SecretBytes(const uint8_t *data, std::size_t size) : bytes_(data, data + size) {}
    SecretBytes(const SecretBytes &other) = default;
    SecretBytes(SecretBytes &&other) noexcept : bytes_(std::move(other.bytes_)) { other.Wipe(); }
    SecretBytes &operator=(const SecretBytes &other) {
        if (this != &other) {
            Wipe();
            bytes_ = other.bytes_;
        }
        return *this;
    }
    SecretBytes &operator=(SecretBytes &&other) noexcept {
        if (this != &other) {
            Wipe();
            bytes_ = std::move(other.bytes_);
            other.Wipe();
        }
        return *this;
    }
    ~SecretBytes() { Wipe(); }

    uint8_t *data() { return bytes_.data(); }
    const uint8_t *data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    // Shrinking keeps no copy of the dropped tail.
    void resize(std::size_t size) {
        if (size < bytes_.size())
            OPENSSL_cleanse(bytes_.data() + size, bytes_.size() - size);
        bytes_.resize(size);
    }
    void push_back(uint8_t b) {
        if (bytes_.size() == bytes_.capacity()) {
            // Grow by hand so the old storage is wiped, not just freed.
            std::vector<uint8_t> grown;
            grown.reserve(bytes_.capacity() * 2 + 16);
            grown.assign(bytes_.begin(), bytes_.end());
            Wipe();
            bytes_.swap(grown);
        }
        bytes_.push_back(b);
    }

    void Wipe() {
        if (!bytes_.empty())
            OPENSSL_cleanse(bytes_.data(), bytes_.size());
        bytes_.clear();
    }

private:
    std::vector<uint8_t> bytes_;
};

} // namespace tpxsim

#endif
