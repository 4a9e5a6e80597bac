// ovkctl: the operator's tool for a running ovkhost and its files.
#include <exception>
#include <iostream>

#include <CLI/CLI.hpp>

#include "ctl/commands.h"
#include "ctl/ctl_context.h"
#include "ctl/settings_location.h"
#include "rules/admin_socket_path.h"
#include "rules/version_text.h"

int main(int argc, char **argv) {
    using namespace ovkctl;
    CtlContext context;
    CLI::App app{"Looks after a running ovkhost: its state, the sites it serves, the tokens it "
                 "filed, and what stops a page from using it.",
                 "ovkctl"};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("ovkctl ") + ovk::rules::ProjectVersion(),
                         "the version of ovkctl");
    app.fallthrough(); // global options may follow the command
    std::string adminSocket;
    std::string settingsPath;
    app.add_option("--admin-socket", adminSocket,
                   "the host's admin socket (default $XDG_RUNTIME_DIR/ovkhost/admin.sock)");
    app.add_option(
        "--settings", settingsPath,
        "the settings file (default $OVK_SETTINGS, else the file the running host reads, else "
        "~/.config/quorvan/ovk/settings.json if it exists, else /etc/quorvan/ovk/settings.json)");
    // The defaults are filled in before any command's callback runs.
    app.parse_complete_callback([&] {
        if (!adminSocket.empty())
            context.adminSocket = adminSocket;
        else if (auto path = ovk::rules::DefaultAdminSocketPath())
            context.adminSocket = *path;
        // Only the commands that work on the files may ask the host which file it reads.
        for (const char *name : {"origins", "tokens", "doctor"})
            if (app.got_subcommand(name))
                context.settingsPath = LocateSettings(settingsPath, context.adminSocket);
    });

    AddHostCommands(app, context);
    AddOriginsCommand(app, context);
    AddTokensCommand(app, context);
    AddDoctorCommand(app, context);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    } catch (const std::exception &e) {
        std::cerr << "ovkctl: error: " << e.what() << '\n';
        return kExitFailed;
    }
    return context.exitCode;
}
