// What the host knows of the engine, learnt from the plug-in's answers as they pass: a
// health answer says whether the engine loaded, a GetVersion answer ("API" 11) its
// version, whose low byte is its generation. The admin status reads it; nothing here
// calls the engine.
#ifndef OVKHOST_ENGINE_WATCH_H
#define OVKHOST_ENGINE_WATCH_H

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/telemetry/host_metrics.h"

namespace ovkhost {

struct EngineFacts {
    bool loaded = false;
    std::optional<std::string> version; // as the plug-in wrote it
    std::optional<unsigned> generation;
    bool versionAsked = false; // the status asked the plug-in once since the last load
};

class EngineWatch {
public:
    // One answer of the plug-in to a request of route (and "API" value api).
    void NoteAnswer(RequestRoute route, int api, unsigned status, std::string_view body);
    // The status asks the plug-in itself once per load when no page did.
    bool TakeVersionQuestion();
    EngineFacts Facts() const;

private:
    mutable std::mutex m_mutex;
    EngineFacts m_facts;
    std::string m_versionAnswer; // the answer m_facts.version was read from
    struct HealthReading {
        bool alive = false;  // the answer carries the health object
        bool loaded = false; // and says the engine loaded
    };
    std::string m_healthAnswer; // the last health answer and what it said
    HealthReading m_healthReading;
};

} // namespace ovkhost

#endif
