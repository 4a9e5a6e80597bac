// Secrets in memory (tokens, one-time passwords, the password): one way to wipe them,
// and owners that wipe them whichever way the code that holds them ends.
#ifndef OVK_COMMON_SECRET_H
#define OVK_COMMON_SECRET_H

#include "platform/secure_zero.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ovk {

// Zeroes size bytes at data; unlike memset it is never dropped as a dead store.
inline void Wipe(void *data, std::size_t size) noexcept {
    if (data && size)
        platform::SecureZero(data, size);
}
inline void Wipe(std::string &text) noexcept {
    Wipe(text.data(), text.size());
}
// Zeroes the bytes, then empties the vector.
inline void Wipe(std::vector<uint8_t> &bytes) noexcept {
    Wipe(bytes.data(), bytes.size());
    bytes.clear();
}

// Wipes a secret it does not own (a text inside a map, bytes a callee filled) when the
// scope ends; a null target is nothing to wipe.
template <typename T> class WipeOnExit {
public:
    explicit WipeOnExit(T *target) noexcept : m_target(target) {}
    ~WipeOnExit() {
        if (m_target)
            Wipe(*m_target);
    }
    WipeOnExit(const WipeOnExit &) = delete;
    WipeOnExit &operator=(const WipeOnExit &) = delete;

private:
    T *m_target;
};

// A heap buffer for secret bytes, wiped before it is released. Allocated without being
// filled (its size may come from a request); null until allocated.
class SecretBuffer {
public:
    SecretBuffer() = default;
    ~SecretBuffer() { Release(); }
    SecretBuffer(const SecretBuffer &) = delete;
    SecretBuffer &operator=(const SecretBuffer &) = delete;

    // Throws std::bad_alloc.
    uint8_t *Allocate(std::size_t size) {
        Release();
        m_data.reset(new uint8_t[size]);
        m_size = size;
        return m_data.get();
    }
    uint8_t *data() const noexcept { return m_data.get(); }

private:
    void Release() noexcept {
        Wipe(m_data.get(), m_size);
        m_data.reset();
        m_size = 0;
    }

    std::unique_ptr<uint8_t[]> m_data;
    std::size_t m_size = 0;
};

} // namespace ovk

#endif
