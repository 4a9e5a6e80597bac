// Test-side handle on the simulated engine: opens the same engine file the plug-in
// loads (so both share one engine state) and drives its control interface.
#ifndef OVK_TESTS_SUPPORT_SIM_CONTROL_H
#define OVK_TESTS_SUPPORT_SIM_CONTROL_H

#include <json/value.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace ovk::test {

class SimControl {
public:
    // Opens the engine file with RTLD_NOW | RTLD_LOCAL, resolves the tpxsim_ functions and
    // switches the recording of calls on. Throws std::runtime_error when the file or a function is
    // missing.
    explicit SimControl(const std::string &enginePath);
    ~SimControl();
    SimControl(const SimControl &) = delete;
    SimControl &operator=(const SimControl &) = delete;

    void reset();
    void setVersion(uint32_t version);
    // Throws std::invalid_argument when the engine refuses the script.
    void script(const std::string &entry, const std::string &json);
    void script(const std::string &entry, const char *json) { script(entry, std::string(json)); }
    void script(const std::string &entry, const Json::Value &script);

    // Every engine call since the last reset, oldest first.
    Json::Value calls() const;
    // Only the calls of one entry point ("fn" equal to entry).
    Json::Value callsTo(const std::string &entry) const;

    // Sends an event block to the callback registered for app, from a thread of the
    // engine's own; wait joins it. false when no callback is registered for app.
    bool emitEvent(const std::string &app, const std::vector<uint8_t> &bytes, bool wait);
    // The same with a raw block; data may be NULL to send a block without an address.
    bool emitEvent(const std::string &app, const uint8_t *data, uint32_t length, bool wait);

    // Delivers the single events waiting, drops the rest of the card taps' events, and
    // ends and joins the engine's event thread.
    void stopEvents();

    // An entry point of the engine by name, or nullptr when the engine lacks it.
    template <typename Fn> Fn entry(const char *name) const {
        return reinterpret_cast<Fn>(symbol(name));
    }

    const std::string &path() const { return path_; }

private:
    void *symbol(const char *name) const;
    void *require(const char *name) const;

    std::string path_;
    void *handle_ = nullptr;
    void (*reset_)() = nullptr;
    void (*setVersion_)(uint32_t) = nullptr;
    int (*script_)(const char *, const char *) = nullptr;
    const char *(*calls_)() = nullptr;
    int (*emitEvent_)(const char *, const uint8_t *, uint32_t, int) = nullptr;
    void (*stopEvents_)() = nullptr;
};

} // namespace ovk::test

#endif
