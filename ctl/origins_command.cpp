// Not built yet: origins.
#include <CLI/CLI.hpp>

#include "ctl/commands.h"
#include "ctl/ctl_context.h"

namespace ovkctl {

void AddOriginsCommand(CLI::App &, CtlContext &) {}

} // namespace ovkctl
