// ovkhost: loads the plug-in and serves it to web pages on a loopback address.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "host/base/host_log.h"
#include "host/base/options.h"
#include "host/startup/host_start.h"
#include "rules/installed_plugin.h"

namespace {

int Run(int argc, char **argv) {
    using namespace ovkhost;
    std::signal(SIGPIPE, SIG_IGN);
    // SIGHUP reloads once the server watches for it; until then it must not end the host.
    std::signal(SIGHUP, SIG_IGN);

    std::string error;
    auto parsed = ParseOptions(argc, argv, error);
    if (!parsed) {
        LogError(error);
        return kExitUsage;
    }
    HostOptions &options = *parsed;
    if (options.help) {
        std::fputs(HelpText(ovk::rules::InstalledPluginPath()).c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs(VersionText().c_str(), stdout);
        return 0;
    }
    if (options.pluginPath.empty())
        options.pluginPath = ovk::rules::InstalledPluginPath();
    return RunHost(options);
}

} // namespace

int main(int argc, char **argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception &e) {
        ovkhost::LogError(std::string("unexpected failure: ") + e.what());
    } catch (...) {
        ovkhost::LogError("unexpected failure");
    }
    return ovkhost::kExitStartFailure;
}
