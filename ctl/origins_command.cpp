// Not built yet: origins.
#include <CLI/CLI.hpp>

#include "ctl/commands.h"
#include "ctl/ctl_context.h"

namespace ovkctl {

void AddOriginsCommand(CLI::App &app, CtlContext &context) {
    auto *origins = app.add_subcommand("origins", "not built yet");
    origins->require_subcommand(1);
    for (const char *name : {"list", "allow", "revoke"})
        origins->add_subcommand(name, "not built yet")->callback([&context] {
            context.exitCode = kExitFailed;
        });
}

} // namespace ovkctl
