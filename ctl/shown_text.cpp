/*
 * Turns values from outside into text for messages and for commands the operator can paste; each
 * function returns a new string and keeps no state.
 */
#include "ctl/shown_text.h"

#include <pwd.h>

#include <cstdio>

#include "common/log_text.h"

namespace ovkctl {

std::string Shown(const std::string &text) {
    return ovk::LogText(text).c_str();
}

std::string ShellWord(const std::string &text) {
    if (!text.empty() &&
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               "0123456789/._-+:,@%=") == std::string::npos)
        return text;
    // A single quote cannot stand between single quotes, so each one closes the word, adds an
    // escaped quote and reopens: it's becomes 'it'\''s'.
    std::string word = "'";
    for (char c : text)
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string UserName(uid_t uid) {
    if (const passwd *pw = getpwuid(uid))
        return pw->pw_name;
    return std::to_string(uid);
}

} // namespace ovkctl
