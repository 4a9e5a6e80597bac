// The recording test host: loads the built plug-in with dlopen, offers it a
// HostServices table whose slots record their calls, and drives its exports.
#ifndef OVK_TESTS_SUPPORT_RECORDING_HOST_H
#define OVK_TESTS_SUPPORT_RECORDING_HOST_H

#include "ovkplug.h"

#include <json/value.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ovk::test {

struct PluginResponse {
    bool result = false;
    uint16_t status = 0;
    uint32_t headerLength = 0;
    bool hasHeaders = false;
    std::string headers;
    bool hasBody = false;
    std::string body;
    // The body parsed as JSON (null when absent or not JSON).
    Json::Value json() const;
};

struct WampSent {
    uint64_t host;
    uint64_t connection;
    std::string text;
    uint32_t length;
};

class RecordingHost {
public:
    explicit RecordingHost(const std::string &pluginPath = OVK_PLUGIN_PATH);
    ~RecordingHost();
    RecordingHost(const RecordingHost &) = delete;
    RecordingHost &operator=(const RecordingHost &) = delete;

    // The host handle handed to the plug-in.
    uint64_t handle() const { return reinterpret_cast<uint64_t>(this); }

    bool Initialize();
    bool InitializeWith(const HostServices &services);
    void Finalize();
    PluginResponse Request(const std::string &method, const std::string &url,
                           const std::string &headers = "", const std::string &body = "");
    PluginResponse Health() { return Request("GET", "security/ovk/health"); }
    PluginResponse Data(const std::string &api, const std::string &body = "",
                        const std::string &headers = "") {
        return Request("POST", "security/ovk/tpxdata?API=" + api, headers, body);
    }
    PluginResponse Token(const std::string &body);

    bool hasWamp() const {
        return m_exports.WampConnectionInitialize && m_exports.WampMessageReceive &&
               m_exports.WampConnectionFinalize;
    }
    bool WampInitialize(uint64_t connection);
    void WampFinalize(uint64_t connection);
    void WampReceive(uint64_t connection, const std::string &text);

    // What the plug-in asked of the host.
    bool registerRouteResult = true;
    std::vector<std::string> routes();
    std::vector<std::pair<std::string, std::string>> namedRoutes();
    std::vector<WampSent> wampSent();
    void clearWampSent();

    void *library() const { return m_lib; }

private:
    // Drives one of the two request-shaped exports and hands its buffers back.
    PluginResponse Call(ProcessRequestFn fn, const std::string &method, const std::string &url,
                        const std::string &headers, const std::string &body);
    static bool OnRegisterRoute(uint64_t host, const char *route);
    static bool OnRegisterNamedRoute(uint64_t host, const char *name, const char *route);
    static bool OnSendWampMessage(uint64_t host, uint64_t connection, uint32_t length,
                                  const char *text);

    void *m_lib = nullptr;
    // The exports of the list in ovkplug.h; those that are not core may be null.
    struct Exports {
#define OVK_TEST_EXPORT_MEMBER(name, core) name##Fn name = nullptr;
        OVKPLUG_EXPORTS(OVK_TEST_EXPORT_MEMBER)
#undef OVK_TEST_EXPORT_MEMBER
    };
    Exports m_exports;

    std::mutex m_mutex;
    std::vector<std::string> m_routes;
    std::vector<std::pair<std::string, std::string>> m_namedRoutes;
    std::vector<WampSent> m_wampSent;
};

// Path of a simulated engine variant's directory, ending with '/'.
std::string EngineDir(const std::string &variant);

} // namespace ovk::test

#endif
