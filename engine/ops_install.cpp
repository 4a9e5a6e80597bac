// Putting an applet into the engine and taking it out again.
#include "common/debug_log.h"
#include "engine/op_frame.h"
#include "engine/tpx_req_handler.h"
#include "platform/settings.h"
#include "platform/utf16.h"

#include <cstring>
#include <optional>
#include <string>

namespace ovk {
namespace {

// The applets the plug-in knows, with the package file each is installed from.
struct BuiltInApplet {
    const char *appName;
    const char16_t *packageFile;
};

constexpr BuiltInApplet kBuiltInApplets[] = {
    {"C41A0B7E93D24F58A6E1B3C07D952F1A", u"otpcore.zorp"},
    {"a7c20f94b31e4d58816f2e09cd47b3a2", u"nfclink.zorp"},
};

// Only the length of an install file text matters; past this it is refused.
constexpr std::size_t kMaxInstallFileChars = 1000000;
// The package path the engine accepts, in UTF-16 units without the terminator.
constexpr std::size_t kMaxPackagePathChars = 255;

const char16_t *FindPackageFile(const std::string &appName) {
    for (const BuiltInApplet &applet : kBuiltInApplets)
        if (appName == applet.appName)
            return applet.packageFile;
    return nullptr;
}

// The engine directory text glued to the package file name: no separator is added,
// so the configured directory is expected to end with one.
std::optional<std::u16string> PackagePath(const char16_t *packageFile) {
    std::optional<std::string> dir = platform::ReadFileLocale();
    if (!dir)
        return std::nullopt;
    // The directory text ends at its first NUL, as a NUL-terminated value would.
    dir->resize(std::strlen(dir->c_str()));
    std::u16string path = platform::Utf8ToUtf16(*dir);
    path += packageFile;
    if (path.size() > kMaxPackagePathChars)
        path.resize(kMaxPackagePathChars);
    return path;
}

// The install steps up to the engine call; every way out leaves its codes in result.
void RunInstall(TpxReqHandler &handler, ParamMap &result, const uint8_t *body,
                uint32_t bodyLength) {
    ParamMap params = TpxReqHandler::ReadBody(body, bodyLength);
    auto app = params.find("appname");
    if (params.empty() || app == params.end()) {
        WriteParameterFailure(result);
        return;
    }
    std::size_t installFileChars = 0;
    auto installFile = params.find("b64installfile");
    if (installFile != params.end())
        installFileChars = installFile->second.size();
    result["pluginRetCode"] = "0";
    if (app->second.size() > kMaxAppNameChars || installFileChars > kMaxInstallFileChars) {
        WriteParameterFailure(result);
        return;
    }

    // An install file text makes the engine install without a package path; its
    // content is not used.
    std::optional<std::u16string> packagePath;
    if (installFileChars == 0) {
        const char16_t *packageFile = FindPackageFile(app->second);
        if (!packageFile) {
            result["pluginRetCode"] = "12";
            return;
        }
        packagePath = PackagePath(packageFile);
        if (!packagePath) {
            result["pluginRetCode"] = "13";
            return;
        }
    }
    result["pluginRetCode"] = "0";

    const EntryTable &entries = handler.m_entries;
    bool haveInstall = handler.CheckEntryPoint(entries.m_procAddrTPXInstall, result);
    if (!haveInstall && !handler.CheckEntryPoint(entries.m_procAddrTPXInstallOTPS, result)) {
        DebugLog(handler.m_logEnabled, "TpxReq", "Load failed - m_procAddrTPXInstallOTPS\n");
        return;
    }
    const char16_t *path = packagePath ? packagePath->c_str() : nullptr;
    int32_t rc = haveInstall ? entries.m_procAddrTPXInstall(app->second.c_str(), path)
                             : entries.m_procAddrTPXInstallOTPS(app->second.c_str(), path);
    WriteEngineResult(result, rc);
}

} // namespace

ParamMap TpxReqHandler::TpxInstall(const ParamMap &, const uint8_t *body, uint32_t bodyLength) {
    return RunFramed(*this, "InstallOTPS", body, bodyLength, RunInstall);
}

ParamMap TpxReqHandler::TpxUninstall(const ParamMap &, const uint8_t *body, uint32_t bodyLength) {
    ParamMap result = StartResult();
    try {
        if (!CheckEntryPoint(m_entries.m_procAddrTPXUninstallOTPS, result)) {
            DebugLog(m_logEnabled, "TpxReq", "Load failed - m_procAddrTPXUninstallOTPS\n");
        } else {
            ParamMap params = ReadBody(body, bodyLength);
            auto app = params.find("appname");
            if (params.empty() || app == params.end() || app->second.size() > kMaxAppNameChars) {
                WriteParameterFailure(result);
            } else {
                int32_t rc = m_entries.m_procAddrTPXUninstallOTPS(app->second.c_str());
                WriteEngineResult(result, rc);
                result["pluginRetCode"] = "0";
            }
        }
    } catch (...) {
        result["pluginRetCode"] = "13";
    }
    LogResult("UninstallOTPS", result);
    return result;
}

} // namespace ovk
