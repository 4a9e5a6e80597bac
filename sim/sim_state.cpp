#include "sim/sim_state.h"

#include <json/writer.h>

#include <cstdio>
#include <stdexcept>

namespace tpxsim {
namespace {

#define TPXSIM_ENTRY_NAME(name, slot, parameters) #name,
// The list macro applies the helper to each entry point, and #name keeps just its name as a
// string.
constexpr const char *kEntryPoints[] = {OVK_TPX_ENTRY_POINTS(TPXSIM_ENTRY_NAME)};
#undef TPXSIM_ENTRY_NAME

// The one entry point whose length is 32 bits wide.
constexpr const char *kWideLengthEntry = "TPX_GetCapabilities";

} // namespace

uint32_t ConfiguredVersion() {
    std::string warning;
    unsigned generation = ConfiguredGeneration(ProcessEnvironment(), warning);
    if (!warning.empty())
        std::fprintf(stderr, "tpxsim: %s; playing generation %u\n", warning.c_str(), generation);
    return VersionOfGeneration(generation);
}

Sim &TheSim() {
    // Destroyed when the library is unloaded. The event worker has ended by then, by
    // itself once no event waited or by an explicit stop (EventEmitter's destructor).
    static Sim sim;
    return sim;
}

bool IsEntryPoint(const std::string &name) {
    for (const char *entry : kEntryPoints)
        if (name == entry)
            return true;
    return false;
}

void Reset() {
    Sim &sim = TheSim();
    // Events first and outside the lock: a running callback may call into the engine.
    sim.emitter.Stop();
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.state = SimState();
    sim.state.engine.ForgetInstalled();
}

void SetVersion(uint32_t version) {
    Sim &sim = TheSim();
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.state.version = version;
}

void SetRecording(bool on) {
    Sim &sim = TheSim();
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.recording = on;
}

void SetScript(const std::string &entry, const std::string &json) {
    if (!IsEntryPoint(entry))
        throw std::invalid_argument("unknown entry point \"" + entry + "\"");
    // A "len" of 65536 is therefore accepted for the wide entry point and refused for the others.
    const uint32_t maxLength = entry == kWideLengthEntry ? UINT32_MAX : UINT16_MAX;
    // Parsed before the lock is taken and before anything changes: a malformed text throws and
    // leaves the entry's previous script in force.
    Script script = ParseScript(json, maxLength);
    Sim &sim = TheSim();
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.state.scripts[entry] = std::move(script);
}

const char *CallsText() {
    Sim &sim = TheSim();
    std::lock_guard<std::mutex> lock(sim.mutex);
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    // Kept in the state so that the returned pointer outlives this function. It holds until the
    // next CallsText or Reset replaces the string, so callers should copy the text before then.
    sim.state.callsText = Json::writeString(builder, sim.state.records);
    return sim.state.callsText.c_str();
}

bool EmitEvent(const std::string &app, const uint8_t *data, uint32_t length, bool wait) {
    Sim &sim = TheSim();
    TpxEventCallback callback = nullptr;
    {
        std::lock_guard<std::mutex> lock(sim.mutex);
        auto it = sim.state.callbacks.find(app);
        if (it == sim.state.callbacks.end())
            return false;
        callback = it->second;
    }
    // Without the lock: the callback may call back into the engine.
    if (!sim.emitter.Emit(callback, app, data, length, wait)) {
        std::fprintf(stderr,
                     "tpxsim: event for applet \"%s\" refused: %u deliveries wait already\n",
                     app.c_str(), static_cast<unsigned>(kMaxQueuedDeliveries));
        return false;
    }
    return true;
}

void StopEvents() {
    // Outside the lock, as in Reset.
    TheSim().emitter.Stop();
}

} // namespace tpxsim
