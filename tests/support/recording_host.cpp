#include "recording_host.h"

#include <json/reader.h>

#include <dlfcn.h>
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
    m_lib = dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_lib)
        throw std::runtime_error(std::string("cannot load the plug-in: ") + dlerror());
    auto need = [this](const char *name) {
        void *sym = dlsym(m_lib, name);
        if (!sym)
            throw std::runtime_error(std::string("the plug-in lacks ") + name);
        return sym;
    };
    m_initialize = reinterpret_cast<InitializeFn>(need("Initialize"));
    m_finalize = reinterpret_cast<FinalizeFn>(need("Finalize"));
    m_processRequest = reinterpret_cast<ProcessRequestFn>(need("ProcessRequest"));
    m_freeMem = reinterpret_cast<FreeMemFn>(need("FreeMem"));
    m_authenticateToken = reinterpret_cast<ProcessRequestFn>(dlsym(m_lib, "AuthenticateToken"));
    m_wampInit = reinterpret_cast<WampConnectionInitializeFn>(dlsym(m_lib, "WampConnectionInitialize"));
    m_wampFinalize = reinterpret_cast<WampConnectionFinalizeFn>(dlsym(m_lib, "WampConnectionFinalize"));
    m_wampReceive = reinterpret_cast<WampMessageReceiveFn>(dlsym(m_lib, "WampMessageReceive"));
}

RecordingHost::~RecordingHost() {
    if (m_lib)
        dlclose(m_lib);
}

bool RecordingHost::OnRegisterRoute(uint64_t host, const char *route) {
    auto *self = reinterpret_cast<RecordingHost *>(host);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_routes.emplace_back(route ? route : "(null)");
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

bool RecordingHost::InitializeWith(const HostServices &services) {
    return m_initialize(handle(), &services);
}

void RecordingHost::Finalize() { m_finalize(); }

PluginResponse RecordingHost::Call(ProcessRequestFn fn, const std::string &method,
                                   const std::string &url, const std::string &headers,
                                   const std::string &body) {
    PluginResponse r;
    char *headerBlock = nullptr;
    char *responseBody = nullptr;
    uint32_t responseLength = 0;
    r.result = fn(method.c_str(), url.c_str(), headers.c_str(), static_cast<uint32_t>(body.size()),
                  reinterpret_cast<const uint8_t *>(body.data()), &r.status, &r.headerLength,
                  &headerBlock, &responseLength, &responseBody);
    if (headerBlock) {
        r.hasHeaders = true;
        r.headers.assign(headerBlock);
        m_freeMem(headerBlock);
    }
    if (responseBody) {
        r.hasBody = true;
        r.body.assign(responseBody, responseLength);
        m_freeMem(responseBody);
    }
    return r;
}

PluginResponse RecordingHost::Request(const std::string &method, const std::string &url,
                                      const std::string &headers, const std::string &body) {
    return Call(m_processRequest, method, url, headers, body);
}

PluginResponse RecordingHost::Token(const std::string &body) {
    if (!m_authenticateToken)
        throw std::runtime_error("the plug-in lacks AuthenticateToken");
    return Call(m_authenticateToken, "POST", "token", "", body);
}

bool RecordingHost::WampInitialize(uint64_t connection) {
    if (!m_wampInit)
        throw std::runtime_error("the plug-in lacks WampConnectionInitialize");
    return m_wampInit(connection, false, 0);
}

void RecordingHost::WampFinalize(uint64_t connection) {
    if (!m_wampFinalize)
        throw std::runtime_error("the plug-in lacks WampConnectionFinalize");
    m_wampFinalize(connection);
}

void RecordingHost::WampReceive(uint64_t connection, const std::string &text) {
    if (!m_wampReceive)
        throw std::runtime_error("the plug-in lacks WampMessageReceive");
    m_wampReceive(connection, static_cast<uint32_t>(text.size()), text.data());
}

std::vector<std::string> RecordingHost::routes() {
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
