// The built plug-in and the simulated engine loaded into a benchmark process, with a
// settings file of their own and a host that answers every service at no cost.
#ifndef OVK_BENCH_PLUGIN_HARNESS_H
#define OVK_BENCH_PLUGIN_HARNESS_H

#include "ovkplug.h"
#include "tpx_api.h"

#include <cstdint>
#include <string>

namespace ovk::bench {

// One request's answer, copied out before the buffers go back through FreeMem.
// The engine answers as generation 2, so requests take the name-based entry points
// that the reference calls directly.
inline constexpr uint32_t kEngineVersion = 0x0302;

struct Answer {
    uint16_t status = 0;
    std::string body;
};

class PluginHarness {
public:
    // Loads both libraries; exits the process with a message when anything is missing,
    // since no figure would mean anything then.
    PluginHarness();
    ~PluginHarness();
    PluginHarness(const PluginHarness &) = delete;
    PluginHarness &operator=(const PluginHarness &) = delete;

    // The host's side of one request: call, then hand both buffers back.
    bool Request(const char *method, const char *url, const char *headers, const std::string &body,
                 Answer *answer = nullptr) const;

    // The engine's own entry points and control interface, in the very object the
    // plug-in loaded.
    void *EngineSymbol(const char *name) const;
    // Forgets scripts and the call record; the generation stays kEngineVersion.
    void ResetEngine() const;
    void ScriptEngine(const char *entry, const std::string &json) const;

    uint64_t wampMessages() const;

private:
    void *m_plugin = nullptr;
    void *m_engine = nullptr;
    std::string m_dir;
    struct Exports {
#define OVK_BENCH_EXPORT_MEMBER(name, core) name##Fn name = nullptr;
        OVKPLUG_EXPORTS(OVK_BENCH_EXPORT_MEMBER)
#undef OVK_BENCH_EXPORT_MEMBER
    };
    Exports m_exports;
    void (*m_reset)() = nullptr;
    int (*m_script)(const char *, const char *) = nullptr;
    void (*m_setVersion)(uint32_t) = nullptr;
};

// Bytes that look like engine data (xorshift), the same on every run.
std::string PseudoRandomBytes(std::size_t n, uint32_t seed);
std::string ToHex(const std::string &bytes);
// libb64's encoding with its line feeds removed, as page and plug-in exchange it.
std::string Base64Line(const std::string &bytes);

} // namespace ovk::bench

#endif
