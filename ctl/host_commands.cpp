// Not built yet: status, metrics, events, reload.
#include <CLI/CLI.hpp>

#include "ctl/commands.h"
#include "ctl/ctl_context.h"

namespace ovkctl {

void AddHostCommands(CLI::App &app, CtlContext &context) {
    for (const char *name : {"status", "metrics", "events", "reload"})
        app.add_subcommand(name, "not built yet")->callback([&context] {
            context.exitCode = kExitFailed;
        });
}

} // namespace ovkctl
