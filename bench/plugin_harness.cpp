/*
 * Loads the simulated engine and the plug-in into the benchmark process and plays the host between
 * them. The constructor writes a settings file into a temporary directory, opens the engine and
 * sets its version, then opens and initializes the plug-in and proves the pair works with one
 * health request. After that, Request carries each call through the plug-in's exports, while
 * ResetEngine and ScriptEngine steer the engine directly. Setup failures end the process. The free
 * functions at the end make repeatable payloads and their text forms.
 */
#include "plugin_harness.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

extern "C" {
#include <b64/cencode.h>
}

namespace ovk::bench {
namespace {

// One counter for the whole process, shared by all harness objects. The host callbacks receive no
// harness object, so they can only count here.
std::atomic<uint64_t> g_wampMessages{0};

bool OnRegisterRoute(uint64_t, const char *) {
    return true;
}
bool OnRegisterNamedRoute(uint64_t, const char *, const char *) {
    return true;
}
bool OnSendWampMessage(uint64_t, uint64_t, uint32_t, const char *) {
    // Relaxed order is enough, since the count publishes no other data.
    g_wampMessages.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// std::exit does not unwind the stack, so destructors of local objects do not run.
[[noreturn]] void Fail(const std::string &what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(2);
}

// The build names both libraries; the environment may point elsewhere.
std::string FromEnv(const char *name, const char *fallback) {
    // A variable that is set but empty counts as unset.
    const char *value = std::getenv(name);
    return value && *value ? value : fallback;
}

// T must match the export's real signature, as the cast cannot check it; file only serves the
// message.
template <typename T> T Symbol(void *lib, const char *name, const std::string &file) {
    void *p = dlsym(lib, name);
    if (!p)
        Fail(file + " has no " + name);
    return reinterpret_cast<T>(p);
}

} // namespace

PluginHarness::PluginHarness() {
    const std::string pluginPath = FromEnv("OVK_PLUGIN", OVK_PLUGIN_PATH);
    // The suffix is added to either source, so the variable names the parent of "full".
    const std::string engineDir = FromEnv("OVK_ENGINES_DIR", OVK_ENGINES_DIR) + "/full";

    // mkdtemp replaces the six X in place, so the string must be writable and afterwards holds the
    // real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "ovk-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        Fail("cannot make a temporary directory");
    m_dir = pattern;
    const std::string settings = m_dir + "/settings.json";
    {
        // The inner block closes the stream, so the file is complete before a library is opened.
        std::ofstream out(settings);
        out << "{\"FILELOCALE\":\"" << engineDir << "\",\"InstallDir\":\"" << m_dir
            << "/keystead/\",\"OvkPluginLogLevel\":0}";
        if (!out)
            Fail("cannot write " + settings);
    }
    setenv("OVK_SETTINGS", settings.c_str(), 1);

    // Opened first, so the generation is fixed before the plug-in reads it; the same
    // path yields the same object, so this is the engine the plug-in then calls.
    const std::string enginePath = engineDir + "/tpx64.dll";
    m_engine = dlopen(enginePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_engine)
        Fail(std::string("cannot open the engine: ") + dlerror());
    m_reset = Symbol<void (*)()>(m_engine, "tpxsim_reset", enginePath);
    m_script = Symbol<int (*)(const char *, const char *)>(m_engine, "tpxsim_script", enginePath);
    m_setVersion = Symbol<void (*)(uint32_t)>(m_engine, "tpxsim_set_version", enginePath);
    ResetEngine();

    m_plugin = dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_plugin)
        Fail(std::string("cannot load the plug-in: ") + dlerror());
// The member name is also the exported symbol's name. A missing core export ends the process, any
// other leaves a null pointer.
#define OVK_BENCH_RESOLVE(name, core)                                                              \
    m_exports.name = (core) ? Symbol<name##Fn>(m_plugin, #name, pluginPath)                        \
                            : reinterpret_cast<name##Fn>(dlsym(m_plugin, #name));
    // The core exports are needed; the others are left unresolved when absent.
    OVKPLUG_EXPORTS(OVK_BENCH_RESOLVE)
#undef OVK_BENCH_RESOLVE

    static const HostServices services = {OnRegisterRoute,      nullptr,           nullptr, nullptr,
                                          OnRegisterNamedRoute, OnSendWampMessage, nullptr};
    // The table is static because its address is handed out and must stay valid after the
    // constructor returns.
    if (!m_exports.Initialize(reinterpret_cast<uint64_t>(this), &services))
        Fail("Initialize refused");
    Answer health;
    if (!Request("GET", "security/ovk/health", "", "", &health) ||
        health.body.find("\"success\":\"true\"") == std::string::npos)
        Fail("the engine did not load from " + engineDir + ": " + health.body);
}

PluginHarness::~PluginHarness() {
    // Finalize is code inside the plug-in, so it runs before either library is closed.
    if (m_exports.Finalize)
        m_exports.Finalize();
    if (m_engine)
        dlclose(m_engine);
    if (m_plugin)
        dlclose(m_plugin);
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_dir, ignored);
}

bool PluginHarness::Request(const char *method, const char *url, const char *headers,
                            const std::string &body, Answer *answer) const {
    // Zero and null starting values give an empty answer with status 0 when the plug-in sets
    // nothing.
    uint16_t status = 0;
    uint32_t headerLength = 0, responseLength = 0;
    char *headerBlock = nullptr, *responseBody = nullptr;
    bool ok = m_exports.ProcessRequest(method, url, headers, static_cast<uint32_t>(body.size()),
                                       reinterpret_cast<const uint8_t *>(body.data()), &status,
                                       &headerLength, &headerBlock, &responseLength, &responseBody);
    if (answer) {
        answer->status = status;
        // Copied by length, so NUL bytes in the body survive, and before FreeMem takes the buffer
        // back.
        answer->body.assign(responseBody ? responseBody : "", responseBody ? responseLength : 0);
    }
    m_exports.FreeMem(headerBlock);
    m_exports.FreeMem(responseBody);
    return ok;
}

void *PluginHarness::EngineSymbol(const char *name) const {
    void *p = dlsym(m_engine, name);
    if (!p)
        Fail(std::string("the engine has no ") + name);
    return p;
}

void PluginHarness::ResetEngine() const {
    m_reset();
    // Set after the reset, so the engine ends at kEngineVersion whatever the reset does to it.
    m_setVersion(kEngineVersion);
}

void PluginHarness::ScriptEngine(const char *entry, const std::string &json) const {
    if (m_script(entry, json.c_str()) != 0)
        Fail(std::string("the engine refused the script for ") + entry);
}

// The count is never set back; measure a stretch by the difference of two readings.
uint64_t PluginHarness::wampMessages() const {
    return g_wampMessages.load();
}

std::string PseudoRandomBytes(std::size_t n, uint32_t seed) {
    std::string bytes(n, '\0');
    // Zero would stay zero through every shift and xor, so a zero seed is replaced.
    uint32_t x = seed ? seed : 0x9E3779B9u;
    for (char &b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Keeps the low byte: seed 1 becomes 0x2001, then 0x42021, so the first byte is 0x21.
        b = static_cast<char>(x);
    }
    return bytes;
}

std::string ToHex(const std::string &bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    // Unsigned, so that bytes from 0x80 up give an index of 0 to 15: 0xa7 becomes "a7".
    for (unsigned char c : bytes) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return hex;
}

std::string Base64Line(const std::string &bytes) {
    // Room for line feeds and the end call: 54 bytes give 72 characters and two line feeds, 74 of
    // the 116 bytes reserved.
    std::string out(bytes.size() * 2 + 8, '\0');
    base64_encodestate state;
    base64_init_encodestate(&state);
    int n = base64_encode_block(bytes.data(), static_cast<int>(bytes.size()), out.data(), &state);
    // Writes the characters still pending, the padding and a last line feed.
    n += base64_encode_blockend(out.data() + n, &state);
    out.resize(static_cast<std::size_t>(n));
    std::string line;
    for (char c : out)
        if (c != '\n')
            line += c;
    return line;
}

} // namespace ovk::bench
