// Where the admin interface listens unless --admin-socket says otherwise; shared by the
// host, which listens there, and ovkctl, which connects.
#ifndef OVKHOST_ADMIN_SOCKET_PATH_H
#define OVKHOST_ADMIN_SOCKET_PATH_H

#include <optional>
#include <string>

namespace ovkhost {

// $XDG_RUNTIME_DIR/ovkhost/admin.sock; nothing when XDG_RUNTIME_DIR is unset or not an
// absolute path (a service without a runtime directory must be given a path).
std::optional<std::string> DefaultAdminSocketPath();

} // namespace ovkhost

#endif
