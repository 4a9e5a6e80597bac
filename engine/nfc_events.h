// NFC card events: the applet name registered for them and the callback the engine
// calls, on a thread of its own, for every event.
#ifndef OVK_ENGINE_NFC_EVENTS_H
#define OVK_ENGINE_NFC_EVENTS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace ovk {

// Room for the registered name including its terminating zero.
inline constexpr std::size_t kNfcAppNameBytes = 512;

// The applet name registered for NFC events; empty when nothing is registered. The
// engine's thread reads it while requests replace it, so every access copies under a
// lock of its own. That lock is held only for the copy: never across an engine call
// or the event forward, so an engine calling back from inside a request cannot
// deadlock on it, and the request lock is never taken on the event path.
class NfcAppName {
public:
    // False (and nothing changed) when the name does not fit with its terminating zero.
    bool Store(const std::string &name);
    void Clear();
    std::string Load() const;

private:
    mutable std::mutex m_mutex;
    char m_name[kNfcAppNameBytes] = {};
};

extern NfcAppName g_nfcAppName;

// The NFC initialisation command sent after registration.
inline constexpr uint16_t kNfcInitDataType = 520;
inline constexpr uint8_t kNfcInitCommand[] = {0x03, 0x00, 0x00, 0x27, 0x10};
inline constexpr uint16_t kNfcSessionIdBytes = 4;

// Layout of an event block; multi-byte numbers most significant byte first.
inline constexpr std::size_t kNfcEventClassAt = 1;
inline constexpr std::size_t kNfcEventOwnerAt = 2;
inline constexpr std::size_t kNfcEventCodeAt = 3;
inline constexpr std::size_t kNfcEventArgumentAt = 5;
// The bytes up to and including the event code; a shorter block is no event.
inline constexpr std::size_t kNfcEventHeaderBytes = 5;
inline constexpr uint8_t kNfcEventClass = 1;

// Event codes with a meaning of their own.
inline constexpr uint16_t kNfcCardDetected = 1;
inline constexpr uint16_t kNfcCardProcessed = 2;
inline constexpr uint16_t kNfcCardTimeout = 3;
inline constexpr uint16_t kNfcCardInProgress = 4;
inline constexpr uint16_t kNfcCardError = 100;

// Where an accepted event goes: (app name, event text length, event text, data text).
using EventCallback = void (*)(const char *app, uint32_t length, const char *eventText,
                               const char *dataText);

// The engine event forward: empty until the plug-in hands the engine its event callback
// (at health requests, and at the data request that creates the request handler). Written
// on request threads, read on the engine's event thread.
extern std::atomic<EventCallback> g_engineEventForward;

// The callback registered with the engine: (app name, length, event block).
void NFCEventCBFunc(const char *app, uint32_t length, const uint8_t *data);

} // namespace ovk

#endif
