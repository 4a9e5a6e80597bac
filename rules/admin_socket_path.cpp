#include "rules/admin_socket_path.h"

#include <cstdlib>

namespace ovk::rules {

std::optional<std::string> DefaultAdminSocketPath() {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/')
        return std::nullopt;
    std::string path(runtime);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path + "/ovkhost/admin.sock";
}

} // namespace ovk::rules
