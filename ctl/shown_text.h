// How ovkctl shows outside values: names and paths a page or another user chose, escaped
// as the log escapes them, and the pieces of the commands it tells the operator to run.
#ifndef OVKCTL_SHOWN_TEXT_H
#define OVKCTL_SHOWN_TEXT_H

#include <sys/types.h>

#include <string>

namespace ovkctl {

// text with control and non-ASCII bytes as \xNN, so it cannot steer the terminal.
std::string Shown(const std::string &text);
// text as one shell word, so that a suggested command can be pasted as it stands.
std::string ShellWord(const std::string &text);
// The permission bits as chmod takes them ("0755").
std::string ModeText(mode_t mode);
// The user's name, else the number: either works in a chown command.
std::string UserName(uid_t uid);

} // namespace ovkctl

#endif
