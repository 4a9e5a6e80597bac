// Each command registers itself, its options and its --help text with the command line.
// The callback it installs does the work and sets context.exitCode.
#ifndef OVKCTL_COMMANDS_H
#define OVKCTL_COMMANDS_H

namespace CLI {
class App;
}

namespace ovkctl {

struct CtlContext;

// status, metrics, events, reload: what the host reports on its admin socket.
void AddHostCommands(CLI::App &app, CtlContext &context);
// origins list | allow ORIGIN | revoke ORIGIN
void AddOriginsCommand(CLI::App &app, CtlContext &context);
// tokens list | remove NAME
void AddTokensCommand(CLI::App &app, CtlContext &context);
// doctor
void AddDoctorCommand(CLI::App &app, CtlContext &context);

} // namespace ovkctl

#endif
