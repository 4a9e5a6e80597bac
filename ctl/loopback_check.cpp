/*
 * Compares two accounts of the loopback pair at one port, the listeners ListenersOn reports and
 * the running host's own status, and turns them into findings for an operator. The first pass
 * fails any listener whose owner is not the host's user; the second warns of addresses the host
 * says it lacks. The passes must run in that order, because the addresses the first has reported
 * are left out of the second. An ok finding is added only when neither pass found something.
 */
#include "ctl/loopback_check.h"

#include <algorithm>

#include "ctl/port_owner.h"
#include "ctl/shown_text.h"
#include "rules/user_text.h"

namespace ovkctl {
namespace {

std::string Authority(const std::string &host, std::uint16_t port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

std::string HoldersText(const PortListener &listener) {
    // Brings its own leading space and parentheses, so the caller can append it directly; a
    // listener with no known holders adds nothing to the sentence.
    std::string text;
    for (const PortHolder &holder : listener.holders)
        text += (text.empty() ? "" : ", ") + Shown(holder.program) + ", pid " +
                std::to_string(holder.pid);
    return text.empty() ? text : " (" + text + ")";
}

} // namespace

std::vector<LoopbackFinding> CheckLoopbackPair(const std::string &host, std::uint16_t port,
                                               const std::optional<Json::Value> &status,
                                               std::optional<uid_t> hostUser) {
    using Verdict = LoopbackFinding::Verdict;
    // An empty result means only that the check does not apply, since a loopback host gets at
    // least the ok finding.
    if (host != "127.0.0.1" && host != "::1" && host != "localhost")
        return {};
    const std::string localhost = "http://localhost:" + std::to_string(port);
    const std::string both = Authority("127.0.0.1", port) + " and " + Authority("::1", port);
    std::vector<LoopbackFinding> findings;
    // Run as root with no host answering, the host's user is whoever holds the address
    // asked for: the twin must be theirs too.
    if (!hostUser) {
        std::vector<PortListener> asked = ListenersOn(host, port);
        if (!asked.empty())
            hostUser = asked.front().uid;
    }
    // Holds the address each listener reports, not the one asked for, so a listener that both
    // queries return yields a single finding.
    std::vector<std::string> failed;
    if (hostUser) {
        for (const char *address : {"127.0.0.1", "::1"}) {
            for (const PortListener &listener : ListenersOn(address, port)) {
                // /proc/net/tcp names each socket's owner, whoever may see its process.
                if (listener.uid == *hostUser ||
                    std::find(failed.begin(), failed.end(), listener.address) != failed.end())
                    continue;
                failed.push_back(listener.address);
                findings.push_back(
                    {Verdict::kFail,
                     listener.address + " is held by a program of " +
                         ovk::rules::DescribeUser(listener.uid) + HoldersText(listener) +
                         ", not of " + ovk::rules::DescribeUser(*hostUser) +
                         ", who runs the host: pages it serves as " + localhost +
                         " would pass for the host's own",
                     "stop that program (sudo ss -ltnp 'sport = :" + std::to_string(port) +
                         "' shows it), then restart ovkhost so that it listens on " + both});
            }
        }
    }
    // The running host's account, when it is the host of this port.
    const Json::Value *missing = nullptr;
    const std::string portSuffix = ":" + std::to_string(port);
    bool sameHost =
        status && (*status)["host"].isObject() && (*status)["host"]["listen"].isString();
    if (sameHost) {
        const std::string listen = (*status)["host"]["listen"].asString();
        sameHost =
            listen.size() > portSuffix.size() &&
            listen.compare(listen.size() - portSuffix.size(), portSuffix.size(), portSuffix) == 0;
    }
    if (sameHost)
        missing = &(*status)["host"]["notListening"];
    if (missing && missing->isArray()) {
        for (const Json::Value &item : *missing) {
            // Entries without a string address are skipped, as there would be nothing to name; a
            // missing reason only drops the parenthesis.
            if (!item.isObject() || !item["address"].isString())
                continue;
            const std::string address = item["address"].asString();
            const std::string reason = item["reason"].isString() ? item["reason"].asString() : "";
            if (std::find(failed.begin(), failed.end(), address) != failed.end())
                continue; // said above, with who holds it
            findings.push_back({Verdict::kWarn,
                                "the running host does not listen on " + Shown(address) +
                                    (reason.empty() ? "" : " (" + Shown(reason) + ")") +
                                    ", so it does not allow " + localhost + " and http://" +
                                    Shown(address) + " as its own origins",
                                "free " + Shown(address) +
                                    " and restart ovkhost; where that address cannot be "
                                    "had (IPv6 off), pages use the address the host holds"});
        }
    }
    if (findings.empty())
        findings.push_back({Verdict::kOk,
                            sameHost ? "the host listens on " + both
                                     : "no program of another user listens on " + both,
                            ""});
    return findings;
}

} // namespace ovkctl
