// Not built yet: doctor.
#include <CLI/CLI.hpp>

#include "ctl/commands.h"
#include "ctl/ctl_context.h"

namespace ovkctl {

void AddDoctorCommand(CLI::App &app, CtlContext &context) {
    app.add_subcommand("doctor", "not built yet")->callback([&context] {
        context.exitCode = kExitFailed;
    });
}

} // namespace ovkctl
