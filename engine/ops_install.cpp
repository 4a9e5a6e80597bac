// Putting an applet into the engine and taking it out again.
#include "common/debug_log.h"
#include "engine/operation.h"
#include "platform/settings.h"
#include "platform/utf16.h"
#include "rules/engine_files.h"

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

// The engine directory text glued to the package file name.
std::optional<std::u16string> PackagePath(const char16_t *packageFile) {
    std::optional<std::string> dir = rules::ReadEngineDir();
    if (!dir)
        return std::nullopt;
    std::u16string path = platform::Utf8ToUtf16(*dir);
    // compat: no separator added: FILELOCALE is expected to end with '/'
    path += packageFile;
    if (path.size() > kMaxPackagePathChars)
        path.resize(kMaxPackagePathChars);
    return path;
}

} // namespace

void TpxInstall(OperationContext &context, ParamMap &result, const OperationInput &input) {
    ParamMap params = input.Params();
    auto app = params.find("appname");
    if (params.empty() || app == params.end()) {
        WriteParameterFailure(result);
        return;
    }
    std::size_t installFileChars = 0;
    auto installFile = params.find("b64installfile");
    if (installFile != params.end())
        installFileChars = installFile->second.size();
    SetPluginRet(result, PluginRet::Ok);
    if (app->second.size() > kMaxAppNameChars || installFileChars > kMaxInstallFileChars) {
        WriteParameterFailure(result);
        return;
    }

    // compat: only the install file's length counts; its content is never sent. One
    // makes the engine install without a package path.
    std::optional<std::u16string> packagePath;
    if (installFileChars == 0) {
        const char16_t *packageFile = FindPackageFile(app->second);
        // compat: an unknown applet answers 12 with "fnRetCode" still 10, unlike other 12s
        if (!packageFile) {
            SetPluginRet(result, PluginRet::BadParameter);
            return;
        }
        packagePath = PackagePath(packageFile);
        if (!packagePath) {
            SetPluginRet(result, PluginRet::Failed);
            return;
        }
    }
    SetPluginRet(result, PluginRet::Ok);

    const EntryTable &entries = context.Entries();
    bool haveInstall = context.CheckEntryPoint(entries.m_procAddrTPXInstall, result);
    if (!haveInstall && !context.CheckEntryPoint(entries.m_procAddrTPXInstallOTPS, result)) {
        DebugLog(context.LogEnabled(), "TpxReq", "Load failed - m_procAddrTPXInstallOTPS\n");
        return;
    }
    const char16_t *path = packagePath ? packagePath->c_str() : nullptr;
    int32_t rc = haveInstall ? entries.m_procAddrTPXInstall(app->second.c_str(), path)
                             : entries.m_procAddrTPXInstallOTPS(app->second.c_str(), path);
    WriteEngineResult(result, rc);
}

void TpxUninstall(OperationContext &context, ParamMap &result, const OperationInput &input) {
    // compat: always TPX_UninstallOTPS, for any applet name
    TPX_UninstallOTPS_t uninstall = context.Entries().m_procAddrTPXUninstallOTPS;
    if (!context.CheckEntryPoint(uninstall, result)) {
        DebugLog(context.LogEnabled(), "TpxReq", "Load failed - m_procAddrTPXUninstallOTPS\n");
        return;
    }
    ParamMap params = input.Params();
    auto app = params.find("appname");
    if (params.empty() || app == params.end() || app->second.size() > kMaxAppNameChars) {
        WriteParameterFailure(result);
        return;
    }
    WriteEngineResult(result, uninstall(app->second.c_str()));
    SetPluginRet(result, PluginRet::Ok);
}

} // namespace ovk
