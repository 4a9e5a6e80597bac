#include "host/telemetry/engine_watch.h"

#include <json/value.h>

#include <cstring>
#include <string>

#include "rules/engine_version.h"
#include "rules/json_object.h"

namespace ovkhost {
namespace {

// The plug-in's flat answer object, or null.
Json::Value Parse(std::string_view body) {
    return ovk::rules::ParseJsonObject(body).value_or(Json::Value());
}

// Its text member name.
std::optional<std::string> Member(const Json::Value &root, const char *name) {
    const Json::Value *member =
        root.isObject() ? root.find(name, name + std::strlen(name)) : nullptr;
    if (!member || !member->isString())
        return std::nullopt;
    return member->asString();
}

} // namespace

void EngineWatch::NoteAnswer(RequestRoute route, int api, unsigned status, std::string_view body) {
    if (status != 200)
        return;
    if (route == RequestRoute::Health) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Probes repeat the same answer: only one that differs from the last is parsed (at
        // first the last is empty, and what it says is what an empty answer would).
        if (body != m_healthAnswer) {
            lock.unlock();
            // Only an answer that carries the health object says anything of the engine.
            Json::Value health = Parse(body);
            HealthReading reading{Member(health, "alive") == "true",
                                  Member(health, "success") == "true"};
            lock.lock();
            m_healthAnswer.assign(body);
            m_healthReading = reading;
        }
        if (!m_healthReading.alive)
            return;
        // Each health request loads the engine afresh: what was known of the last goes.
        m_facts = EngineFacts{};
        m_facts.loaded = m_healthReading.loaded;
        return;
    }
    if (route != RequestRoute::Tpxdata || api != 11)
        return;
    {
        // A page asking again gets the same answer: only one that differs is parsed, which
        // under load was a tenth of the host's time on these requests.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_facts.version && body == m_versionAnswer)
            return;
    }
    Json::Value answer = Parse(body);
    auto code = Member(answer, "pluginRetCode");
    auto version = Member(answer, "version");
    if (!code || *code != "0" || !version)
        return;
    std::optional<unsigned> generation = ovk::rules::GenerationOfVersionText(*version);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_facts.version = *version;
    m_facts.generation = generation;
    m_versionAnswer.assign(body);
}

bool EngineWatch::TakeVersionQuestion() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_facts.loaded || m_facts.version || m_facts.versionAsked)
        return false;
    m_facts.versionAsked = true;
    return true;
}

EngineFacts EngineWatch::Facts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_facts;
}

} // namespace ovkhost
