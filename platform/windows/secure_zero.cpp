#include "platform/secure_zero.h"

#include <windows.h>

namespace ovk::platform {

void SecureZero(void *data, std::size_t size) noexcept {
    SecureZeroMemory(data, size);
}

} // namespace ovk::platform
