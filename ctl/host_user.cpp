#include "ctl/host_user.h"

#include <fstream>
#include <sstream>

#include <json/json.h>

#include "ctl/admin_client.h"

namespace ovkctl {

std::optional<HostUser> UserOfProcess(pid_t pid) {
    if (pid <= 0)
        return std::nullopt;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    while (std::getline(status, line)) {
        // "Uid:\treal\teffective\tsaved\tfs"
        std::istringstream fields(line);
        std::string key;
        unsigned long value = 0;
        if (!(fields >> key >> value))
            continue;
        if (key == "Uid:")
            uid = static_cast<uid_t>(value);
        else if (key == "Gid:")
            gid = static_cast<gid_t>(value);
    }
    if (!uid || !gid)
        return std::nullopt;
    return HostUser{pid, *uid, *gid};
}

std::optional<HostUser> RunningHostUser(const std::string &adminSocket,
                                        std::chrono::seconds timeout) {
    AdminError error;
    auto answer = AdminRequest(adminSocket, "GET", "/status", "", error, timeout);
    if (!answer || answer->status != 200)
        return std::nullopt;
    Json::CharReaderBuilder builder;
    std::istringstream in(answer->body);
    Json::Value root;
    std::string errors;
    try {
        if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject() ||
            !root["host"].isObject() || !root["host"]["pid"].isIntegral())
            return std::nullopt;
        return UserOfProcess(static_cast<pid_t>(root["host"]["pid"].asInt64()));
    } catch (const std::exception &) {
        return std::nullopt; // not the answer agreed: no host user known
    }
}

} // namespace ovkctl
