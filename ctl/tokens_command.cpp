// Not built yet: tokens.
#include <CLI/CLI.hpp>

#include "ctl/commands.h"
#include "ctl/ctl_context.h"

namespace ovkctl {

void AddTokensCommand(CLI::App &app, CtlContext &context) {
    auto *tokens = app.add_subcommand("tokens", "not built yet");
    tokens->require_subcommand(1);
    for (const char *name : {"list", "remove"})
        tokens->add_subcommand(name, "not built yet")->callback([&context] {
            context.exitCode = kExitFailed;
        });
}

} // namespace ovkctl
