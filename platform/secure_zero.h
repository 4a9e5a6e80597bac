// Zeroing memory that held a secret, never dropped as a dead store.
#ifndef OVK_PLATFORM_SECURE_ZERO_H
#define OVK_PLATFORM_SECURE_ZERO_H

#include <cstddef>
#ifndef _WIN32
#include <string.h> // explicit_bzero
#endif

namespace ovk::platform {

#ifdef _WIN32
void SecureZero(void *data, std::size_t size) noexcept;
#else
inline void SecureZero(void *data, std::size_t size) noexcept {
    explicit_bzero(data, size);
}
#endif

} // namespace ovk::platform

#endif
