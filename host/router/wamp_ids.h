// The router's ids: sessions, subscriptions, publications and its connection to the
// plug-in. They need not be secret, only unique; a random start keeps them from repeating
// across restarts.
#ifndef OVKHOST_WAMP_IDS_H
#define OVKHOST_WAMP_IDS_H

#include <cstdint>
#include <random>
#include <set>

namespace ovkhost {

class WampIds {
public:
    WampIds();
    // Any id but 0, for the plug-in's connection.
    std::uint64_t Connection();
    // An id from 1 to 2^53.
    std::uint64_t Random();
    // A random id not in inUse, added to it.
    std::uint64_t Reserve(std::set<std::uint64_t> &inUse);

private:
    std::mt19937_64 m_random;
};

} // namespace ovkhost

#endif
