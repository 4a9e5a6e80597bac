// What ovkctl's exit status means; scripts rely on these values.
#ifndef OVKCTL_EXIT_CODES_H
#define OVKCTL_EXIT_CODES_H

namespace ovkctl {

inline constexpr int kExitOk = 0;
// The command ran and the answer is no: a check of doctor failed, a token or origin named
// is not there, an origin is malformed, the host answered with an error.
inline constexpr int kExitFailed = 1;
// The command line is wrong (unknown command or option, missing argument).
inline constexpr int kExitUsage = 2;
// The host cannot be reached on its admin socket (not running, or no socket there).
inline constexpr int kExitNoHost = 3;
// Something the command needs could not be read or written (the settings file, the
// token store).
inline constexpr int kExitIoError = 4;

} // namespace ovkctl

#endif
