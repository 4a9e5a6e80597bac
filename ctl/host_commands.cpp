// Not built yet: status, metrics, events, reload.
#include <CLI/CLI.hpp>

#include "ctl/commands.h"
#include "ctl/ctl_context.h"

namespace ovkctl {

void AddHostCommands(CLI::App &, CtlContext &) {}

} // namespace ovkctl
