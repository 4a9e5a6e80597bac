// Result codes the simulated engine returns. 0 and 11 are what callers rely on; the
// others are this engine's own choice.
#ifndef OVK_SIM_ENGINE_RESULTS_H
#define OVK_SIM_ENGINE_RESULTS_H

#include <cstdint>

namespace tpxsim {

inline constexpr int32_t kRcSuccess = 0;
// A buffer was too small; its length now holds the need.
inline constexpr int32_t kRcBufferTooSmall = 11;
// A pointer the call needs was NULL.
inline constexpr int32_t kRcInvalidArgument = 2;
// The simulator itself failed (out of memory and the like); the reason went to stderr.
inline constexpr int32_t kRcInternalError = 1;

} // namespace tpxsim

#endif
