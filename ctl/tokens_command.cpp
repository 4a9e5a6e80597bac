// Not built yet: tokens.
#include <CLI/CLI.hpp>

#include "ctl/commands.h"
#include "ctl/ctl_context.h"

namespace ovkctl {

void AddTokensCommand(CLI::App &, CtlContext &) {}

} // namespace ovkctl
