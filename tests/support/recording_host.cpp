#include "recording_host.h"

#include "library.h"

#include <json/reader.h>

#include <memory>
#include <stdexcept>

namespace ovk::test {

Json::Value PluginResponse::json() const {
    Json::Value root;
    if (!hasBody)
        return root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors))
        return Json::Value();
    return root;
}

RecordingHost::RecordingHost(const std::string &pluginPath) {
    m_lib = OpenLibraryFile(pluginPath, "the plug-in");
#define OVK_TEST_RESOLVE(name, core)                                                               \
    m_exports.name = reinterpret_cast<name##Fn>(LibrarySymbol(m_lib, #name));                      \
    if ((core) && !m_exports.name)                                                                 \
        throw std::runtime_error("the plug-in lacks " #name);
    // A core export missing makes the library unusable; the others may be absent.
    OVKPLUG_EXPORTS(OVK_TEST_RESOLVE)
#undef OVK_TEST_RESOLVE
}

RecordingHost::~RecordingHost() {
    if (m_lib)
        CloseLibraryFile(m_lib);
}

bool RecordingHost::OnRegisterRoute(uint64_t host, const char *route) {
    auto *self = reinterpret_cast<RecordingHost *>(host);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_routes.emplace_back(route ? route : "(null)");
    // The route is recorded even when a test sets registerRouteResult to false to play a host that
    // refuses it.
    return self->registerRouteResult;
}

bool RecordingHost::OnRegisterNamedRoute(uint64_t host, const char *name, const char *route) {
    auto *self = reinterpret_cast<RecordingHost *>(host);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_namedRoutes.emplace_back(name ? name : "(null)", route ? route : "(null)");
    return true;
}

bool RecordingHost::OnSendWampMessage(uint64_t host, uint64_t connection, uint32_t length,
                                      const char *text) {
    auto *self = reinterpret_cast<RecordingHost *>(host);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    // A null text is stored as an empty string while length keeps the reported number, so a null
    // text sent with length 5 can still be told from an empty message.
    self->m_wampSent.push_back(
        WampSent{host, connection, std::string(text ? text : "", text ? length : 0), length});
    return true;
}

bool RecordingHost::Initialize() {
    HostServices services{};
    services.RegisterRoute = &OnRegisterRoute;
    services.RegisterNamedRoute = &OnRegisterNamedRoute;
    services.SendWampMessage = &OnSendWampMessage;
    return InitializeWith(services);
}

// Takes the table as a parameter so that a test can offer one of its own, for example with other
// callbacks. The handle is this object's address, so the object must outlive the plug-in's use of
// it.
bool RecordingHost::InitializeWith(const HostServices &services) {
    return m_exports.Initialize(handle(), &services);
}

void RecordingHost::Finalize() {
    m_exports.Finalize();
}

PluginResponse RecordingHost::Call(ProcessRequestFn fn, const std::string &method,
                                   const std::string &url, const std::string &headers,
                                   const std::string &body) {
    PluginResponse r;
    // The pointers start as null so that a buffer the plug-in does not set counts as absent. A
    // non-null body of length 0 differs from that: it gives hasBody true and an empty body.
    char *headerBlock = nullptr;
    char *responseBody = nullptr;
    uint32_t responseLength = 0;
    r.result = fn(method.c_str(), url.c_str(), headers.c_str(), static_cast<uint32_t>(body.size()),
                  reinterpret_cast<const uint8_t *>(body.data()), &r.status, &r.headerLength,
                  &headerBlock, &responseLength, &responseBody);
    if (headerBlock) {
        r.hasHeaders = true;
        // The headers are read up to their zero byte, not by headerLength, which lets a test
        // compare the two. The body below is taken by its length and may contain zero bytes.
        r.headers.assign(headerBlock);
        // The buffer came from the plug-in, so it goes back through the plug-in's own FreeMem and
        // not the host's free.
        m_exports.FreeMem(headerBlock);
    }
    if (responseBody) {
        r.hasBody = true;
        r.body.assign(responseBody, responseLength);
        m_exports.FreeMem(responseBody);
    }
    return r;
}

PluginResponse RecordingHost::Request(const std::string &method, const std::string &url,
                                      const std::string &headers, const std::string &body) {
    return Call(m_exports.ProcessRequest, method, url, headers, body);
}

PluginResponse RecordingHost::Token(const std::string &body) {
    // This export is not required at load time, so its pointer may be null and calling it
    // unchecked would crash the test run.
    if (!m_exports.AuthenticateToken)
        throw std::runtime_error("the plug-in lacks AuthenticateToken");
    return Call(m_exports.AuthenticateToken, "POST", "token", "", body);
}

bool RecordingHost::WampInitialize(uint64_t connection) {
    if (!m_exports.WampConnectionInitialize)
        throw std::runtime_error("the plug-in lacks WampConnectionInitialize");
    return m_exports.WampConnectionInitialize(connection, false, 0);
}

void RecordingHost::WampFinalize(uint64_t connection) {
    if (!m_exports.WampConnectionFinalize)
        throw std::runtime_error("the plug-in lacks WampConnectionFinalize");
    m_exports.WampConnectionFinalize(connection);
}

void RecordingHost::WampReceive(uint64_t connection, const std::string &text) {
    if (!m_exports.WampMessageReceive)
        throw std::runtime_error("the plug-in lacks WampMessageReceive");
    m_exports.WampMessageReceive(connection, static_cast<uint32_t>(text.size()), text.data());
}

std::vector<std::string> RecordingHost::routes() {
    // Returns a copy made under the lock, so a test can walk through it while the callbacks go on
    // adding entries.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_routes;
}

std::vector<std::pair<std::string, std::string>> RecordingHost::namedRoutes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_namedRoutes;
}

std::vector<WampSent> RecordingHost::wampSent() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_wampSent;
}

void RecordingHost::clearWampSent() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wampSent.clear();
}

std::string EngineDir(const std::string &variant) {
    return std::string(OVK_ENGINES_DIR) + "/" + variant + "/";
}

} // namespace ovk::test
