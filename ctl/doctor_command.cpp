// Not built yet: doctor.
#include <CLI/CLI.hpp>

#include "ctl/commands.h"
#include "ctl/ctl_context.h"

namespace ovkctl {

void AddDoctorCommand(CLI::App &, CtlContext &) {}

} // namespace ovkctl
