// Doctor's check of the two loopback addresses at the host's port: a program of another
// user on either could serve pages as http://localhost:PORT, and the host tells in its
// status which of the two it could not hold.
#ifndef OVKCTL_LOOPBACK_CHECK_H
#define OVKCTL_LOOPBACK_CHECK_H

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

namespace ovkctl {

struct LoopbackFinding {
    enum class Verdict { kOk, kWarn, kFail } verdict;
    std::string finding;
    std::string action; // empty for ok
};

// host and port: where the host listens (or should); status: the running host's GET
// /status, if one answered; hostUser: the user it runs as (from its admin connection), else
// the user running the check when that is not root. Nothing for an address that is not a
// loopback one (the check does not apply).
std::vector<LoopbackFinding> CheckLoopbackPair(const std::string &host, std::uint16_t port,
                                               const std::optional<Json::Value> &status,
                                               std::optional<uid_t> hostUser);

} // namespace ovkctl

#endif
