/*
 * Finds the sockets that stand in the way of listening on a host and port, and the processes
 * behind them. ListenersOn parses the host, reads both kernel tables through ListeningSockets and
 * keeps the entries whose port and address clash. It then joins them by inode with the map that
 * SocketHolders builds from the descriptor links under /proc. Addresses are compared after
 * Unmapped but reported as the kernel lists them. What cannot be read is left out without an
 * error, so a result may name fewer sockets or holders than exist.
 */
#include "ctl/port_owner.h"

#include <arpa/inet.h>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

namespace ovkctl {
namespace {

constexpr const char *kListenState = "0A";

// The address is in network byte order; IPv4 fills the first 4 bytes and leaves the rest zero.
struct Socket {
    bool v6 = false;
    unsigned char address[16] = {};
    std::uint16_t port = 0;
    uid_t uid = 0;
    unsigned long inode = 0;
};

// An IPv6 socket on ::ffff:a.b.c.d takes the IPv4 address a.b.c.d's connections: it is
// compared as that address.
Socket Unmapped(const Socket &s) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!s.v6 || std::memcmp(s.address, kMapped, sizeof kMapped) != 0)
        return s;
    Socket v4 = s;
    v4.v6 = false;
    std::memset(v4.address, 0, sizeof v4.address);
    std::memcpy(v4.address, s.address + 12, 4);
    return v4;
}

bool IsUnspecified(const Socket &s) {
    const std::size_t size = s.v6 ? 16 : 4;
    for (std::size_t i = 0; i < size; ++i)
        if (s.address[i] != 0)
            return false;
    return true;
}

// The kernel prints each 32-bit word of the address as a native number in hex.
bool ParseAddress(const std::string &hex, Socket &s) {
    const std::size_t words = hex.size() / 8;
    if (hex.size() % 8 != 0 || (words != 1 && words != 4))
        return false;
    s.v6 = words == 4;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t word =
            static_cast<std::uint32_t>(std::stoul(hex.substr(i * 8, 8), nullptr, 16));
        std::memcpy(s.address + i * 4, &word, 4);
    }
    return true;
}

std::vector<Socket> ListeningSockets(const char *table) {
    std::vector<Socket> sockets;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        Socket s;
        // Both queue sizes are joined by a colon into one field, and so are the timer's two
        // values, so the uid is the eighth field.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
              s.uid))
            continue;
        std::string timeout;
        fields >> timeout >> s.inode;
        const auto colon = local.find(':');
        if (state != kListenState || colon == std::string::npos)
            continue;
        try {
            if (!ParseAddress(local.substr(0, colon), s))
                continue;
            // The port is already in host order: "1F90" is 8080. stoul throws on text that is not
            // hex, which costs this line and not the table.
            s.port = static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
        } catch (const std::exception &) {
            continue;
        }
        sockets.push_back(s);
    }
    return sockets;
}

std::string AddressText(const Socket &s) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(s.v6 ? AF_INET6 : AF_INET, s.address, text, sizeof text);
    return s.v6 ? "[" + std::string(text) + "]:" + std::to_string(s.port)
                : std::string(text) + ":" + std::to_string(s.port);
}

// Every process's socket descriptors this user may look at: inode to holders.
std::map<unsigned long, std::vector<PortHolder>> SocketHolders() {
    std::map<unsigned long, std::vector<PortHolder>> holders;
    DIR *proc = opendir("/proc");
    if (!proc)
        return holders;
    while (const dirent *entry = readdir(proc)) {
        char *end = nullptr;
        // Names such as "self" give 0 and are skipped; only entries named by a number are
        // processes.
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        const std::string base = std::string("/proc/") + entry->d_name;
        DIR *fds = opendir((base + "/fd").c_str());
        if (!fds)
            continue; // another user's process, or gone
        std::string program;
        while (const dirent *fd = readdir(fds)) {
            char target[64];
            const std::string link = base + "/fd/" + fd->d_name;
            // readlink adds no terminator, hence the byte kept free for it.
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            target[n] = '\0';
            unsigned long inode = 0;
            if (std::sscanf(target, "socket:[%lu]", &inode) != 1)
                continue;
            if (program.empty()) {
                std::ifstream comm(base + "/comm");
                std::getline(comm, program);
            }
            auto &list = holders[inode];
            // One process's descriptors are read in one run, so looking at the last holder is
            // enough to list it once per socket. Processes sharing a socket after a fork are each
            // listed.
            if (list.empty() || list.back().pid != static_cast<pid_t>(pid))
                list.push_back({static_cast<pid_t>(pid), program});
        }
        closedir(fds);
    }
    closedir(proc);
    return holders;
}

} // namespace

std::vector<PortListener> ListenersOn(const std::string &host, std::uint16_t port) {
    Socket wanted;
    // No name lookup is done: a host name other than localhost fails both parses and gives an
    // empty list, just as a free port does.
    const std::string address = host == "localhost" ? "127.0.0.1" : host;
    if (inet_pton(AF_INET, address.c_str(), wanted.address) == 1)
        wanted.v6 = false;
    else if (inet_pton(AF_INET6, address.c_str(), wanted.address) == 1)
        wanted.v6 = true;
    else
        return {};
    wanted = Unmapped(wanted);
    std::vector<Socket> sockets = ListeningSockets("/proc/net/tcp");
    for (const Socket &s : ListeningSockets("/proc/net/tcp6"))
        sockets.push_back(s);

    std::vector<PortListener> listeners;
    std::map<unsigned long, std::vector<PortHolder>> holders;
    bool holdersRead = false;
    for (const Socket &listening : sockets) {
        if (listening.port != port)
            continue;
        const Socket s = Unmapped(listening);
        const bool sameAddress =
            s.v6 == wanted.v6 && std::memcmp(s.address, wanted.address, s.v6 ? 16 : 4) == 0;
        if (!sameAddress && !IsUnspecified(s) && !IsUnspecified(wanted))
            continue;
        // Walking /proc is slow, so it waits for the first clash and is done once.
        if (!holdersRead) {
            holders = SocketHolders();
            holdersRead = true;
        }
        PortListener listener;
        listener.address = AddressText(listening);
        listener.uid = s.uid;
        auto found = holders.find(s.inode);
        if (found != holders.end())
            listener.holders = found->second;
        listeners.push_back(std::move(listener));
    }
    return listeners;
}

} // namespace ovkctl
