// The simulated engine's process-wide state: scripts, call records, registered event
// callbacks and the default engine, all behind one mutex (the plug-in calls from
// several host threads, events run on a thread of the engine's own).
#ifndef OVK_SIM_SIM_STATE_H
#define OVK_SIM_SIM_STATE_H

#include "sim/default_engine.h"
#include "sim/event_emitter.h"
#include "sim/script.h"
#include "tpx_api.h"

#include <json/value.h>

#include <map>
#include <mutex>
#include <string>

namespace tpxsim {

// The version TPX_GetVersion reports unscripted: the configured generation's. A
// setting that cannot be used is reported on stderr.
uint32_t ConfiguredVersion();

// Calls are recorded only once a test has asked for it: a host serving load would
// otherwise pay for keeping a JSON record per call and, at each trim, for dropping half of them
// under the lock every call waits for. Past kMaxCallRecords the older half of the record is
// dropped, so it cannot grow without bound. Tests look at far fewer calls.
inline constexpr Json::ArrayIndex kMaxCallRecords = 20000;

struct SimState {
    std::map<std::string, Script> scripts;
    Json::Value records{Json::arrayValue};
    std::string callsText;
    uint32_t version = ConfiguredVersion();
    std::map<std::string, TpxEventCallback> callbacks;
    DefaultEngine engine;
};

struct Sim {
    std::mutex mutex;
    SimState state;
    // Outside the state, so a reset keeps it; guarded by the mutex.
    bool recording = false;
    // Last member, so it is destroyed first: its worker is joined while the state it
    // may call into still exists.
    EventEmitter emitter;
};

Sim &TheSim();

// Is name one of the 29 entry points?
bool IsEntryPoint(const std::string &name);

// The control interface, behind the exported tpxsim_ functions. Reset also forgets
// the installed applets on disk; the sealing key stays.
void Reset();
void SetVersion(uint32_t version);
void SetRecording(bool on);
// Throws std::invalid_argument for an unknown entry point or a malformed script.
void SetScript(const std::string &entry, const std::string &json);
const char *CallsText();
// false when no callback is registered for app, or the event queue is full.
bool EmitEvent(const std::string &app, const uint8_t *data, uint32_t length, bool wait);
// Delivers the waiting single events, drops the rest of the card taps' events, and ends
// and joins the event worker (EventEmitter::Stop). Must not be called with the lock held.
// The worker ends by itself once no event waits, so an engine with none in flight unloads
// without it. While events may still be in flight, a host calls it (tpxsim_stop_events)
// before it unloads the engine: on Windows the library's destructors run under the loader
// lock, where a thread that is ending can never be joined, and the worker's hold on the
// library keeps it loaded, calling back, past the host's FreeLibrary.
void StopEvents();

} // namespace tpxsim

#endif
