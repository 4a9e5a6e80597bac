// A user as the settings' "AllowedUsers" names one, and as the host and ovkctl show one.
#ifndef OVK_RULES_USER_TEXT_H
#define OVK_RULES_USER_TEXT_H

#include <sys/types.h>

#include <string>

namespace ovk::rules {

// A user name (looked up in the user database) or a numeric uid. Otherwise sets why.
bool ResolveUser(const std::string &text, uid_t &uid, std::string &why);

// "uid 1000 (alice)", or "uid 1234" for a uid without a user name.
std::string DescribeUser(uid_t uid);

} // namespace ovk::rules

#endif
