#include "sim_control.h"

#include "library.h"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>

namespace ovk::test {

SimControl::SimControl(const std::string &enginePath) : path_(enginePath) {
    handle_ = OpenLibraryFile(enginePath, "engine " + enginePath);
    try {
        reset_ = reinterpret_cast<void (*)()>(require("tpxsim_reset"));
        setVersion_ = reinterpret_cast<void (*)(uint32_t)>(require("tpxsim_set_version"));
        script_ = reinterpret_cast<int (*)(const char *, const char *)>(require("tpxsim_script"));
        calls_ = reinterpret_cast<const char *(*)()>(require("tpxsim_calls"));
        emitEvent_ = reinterpret_cast<int (*)(const char *, const uint8_t *, uint32_t, int)>(
            require("tpxsim_emit_event"));
        stopEvents_ = reinterpret_cast<void (*)()>(require("tpxsim_stop_events"));
        // Every test that holds a handle reads calls back, or may.
        reinterpret_cast<void (*)(int)>(require("tpxsim_record_calls"))(1);
    } catch (...) {
        CloseLibraryFile(handle_);
        throw;
    }
}

SimControl::~SimControl() {
#ifdef _WIN32
    // The engine's destructors run under the loader lock there: its event threads are
    // joined first.
    if (auto stop = reinterpret_cast<void (*)()>(symbol("tpxsim_stop_events")))
        stop();
#endif
    if (handle_ != nullptr)
        CloseLibraryFile(handle_);
}

void *SimControl::symbol(const char *name) const {
    return LibrarySymbol(handle_, name);
}

void *SimControl::require(const char *name) const {
    void *address = symbol(name);
    if (address == nullptr)
        throw std::runtime_error(path_ + " has no " + name + ": not a simulated engine");
    return address;
}

void SimControl::reset() {
    reset_();
}

void SimControl::stopEvents() {
    stopEvents_();
}

void SimControl::setVersion(uint32_t version) {
    setVersion_(version);
}

void SimControl::script(const std::string &entry, const std::string &json) {
    if (script_(entry.c_str(), json.c_str()) != 0)
        throw std::invalid_argument("engine refused the script for " + entry + ": " + json);
}

void SimControl::script(const std::string &entry, const Json::Value &script) {
    Json::StreamWriterBuilder builder;
    // An empty indentation makes the writer put the whole script on one line.
    builder["indentation"] = "";
    // The parameter named script hides the method of that name, so the call needs this->. It picks
    // the std::string overload, which also checks the engine's answer.
    this->script(entry, Json::writeString(builder, script));
}

Json::Value SimControl::calls() const {
    const char *text = calls_();
    if (text == nullptr)
        throw std::runtime_error("the engine could not give its call records");
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    const std::string body(text);
    // Valid JSON that is not an array is refused too, since callsTo walks through the records as a
    // list. In that case errors is empty and the message ends after the colon.
    if (!reader->parse(body.data(), body.data() + body.size(), &value, &errors) || !value.isArray())
        throw std::runtime_error("unreadable call records: " + errors);
    return value;
}

Json::Value SimControl::callsTo(const std::string &entry) const {
    Json::Value all = calls();
    // Starts as an array and not as null, so an entry that was not called gives an empty list of
    // size 0. Matches keep the order of the records.
    Json::Value matching(Json::arrayValue);
    for (const Json::Value &call : all)
        if (call["fn"].asString() == entry)
            matching.append(call);
    return matching;
}

bool SimControl::emitEvent(const std::string &app, const std::vector<uint8_t> &bytes, bool wait) {
    // An empty vector may have no address; an empty block still has one.
    static const uint8_t kEmpty = 0;
    const uint8_t *data = bytes.empty() ? &kEmpty : bytes.data();
    return emitEvent(app, data, static_cast<uint32_t>(bytes.size()), wait);
}

bool SimControl::emitEvent(const std::string &app, const uint8_t *data, uint32_t length,
                           bool wait) {
    // The engine reports success as 0, so the result is turned round here.
    return emitEvent_(app.c_str(), data, length, wait ? 1 : 0) == 0;
}

} // namespace ovk::test
