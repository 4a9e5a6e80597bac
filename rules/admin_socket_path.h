// Where the host's admin interface listens unless --admin-socket says otherwise: the host
// listens there, ovkctl connects.
#ifndef OVK_RULES_ADMIN_SOCKET_PATH_H
#define OVK_RULES_ADMIN_SOCKET_PATH_H

#include <optional>
#include <string>

namespace ovk::rules {

// $XDG_RUNTIME_DIR/ovkhost/admin.sock; nothing when XDG_RUNTIME_DIR is unset or not an
// absolute path (a service without a runtime directory must be given a path).
std::optional<std::string> DefaultAdminSocketPath();

} // namespace ovk::rules

#endif
