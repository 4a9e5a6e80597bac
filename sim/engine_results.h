// Result codes the simulated engine returns. 0 and 11 are what callers rely on; the
// others are this engine's own choice.
#ifndef OVK_SIM_ENGINE_RESULTS_H
#define OVK_SIM_ENGINE_RESULTS_H

#include <cstdint>

namespace tpxsim {

// compat: 10 and 12 to 15 stay unused so no engine result reads as a plug-in code
inline constexpr int32_t kRcSuccess = 0;
// The simulator itself failed (out of memory and the like); the reason went to stderr.
inline constexpr int32_t kRcInternalError = 1;
// A pointer the call needs was NULL.
inline constexpr int32_t kRcInvalidArgument = 2;
// No open provisioning session of that handle for that applet.
inline constexpr int32_t kRcUnknownSession = 3;
// A secure message the engine cannot take: malformed, out of turn, a bad seed.
inline constexpr int32_t kRcMessageRefused = 4;
// The session has no seed yet, so there is nothing to seal.
inline constexpr int32_t kRcNotProvisioned = 5;
// A token this engine did not seal for this applet: malformed, changed or foreign.
inline constexpr int32_t kRcTokenRefused = 6;
// The engine's state directory or key file cannot be used; the reason went to stderr.
inline constexpr int32_t kRcStateUnavailable = 7;
// No applet package at the path given.
inline constexpr int32_t kRcPackageNotFound = 8;
// A card tap for an applet that has not registered for events and initialised NFC.
inline constexpr int32_t kRcNfcNotReady = 9;
// A buffer was too small; its length now holds the need.
inline constexpr int32_t kRcBufferTooSmall = 11;
// A card tap while as many event deliveries wait as the engine queues; the reason went
// to stderr.
inline constexpr int32_t kRcEventQueueFull = 16;

} // namespace tpxsim

#endif
