/*
 * Draws ids from one 64-bit Mersenne Twister, seeded at construction; Reserve also enters its id
 * in the caller's set, where it stays until the caller erases it.
 */
#include "host/router/wamp_ids.h"

#include "host/router/wamp_messages.h"

namespace ovkhost {

WampIds::WampIds() {
    std::random_device seed;
    m_random.seed((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
}

std::uint64_t WampIds::Connection() {
    std::uint64_t connection = 0;
    while (connection == 0)
        connection = m_random();
    return connection;
}

std::uint64_t WampIds::Random() {
    std::uniform_int_distribution<std::uint64_t> ids(1, kMaxWampId);
    return ids(m_random);
}

std::uint64_t WampIds::Reserve(std::set<std::uint64_t> &inUse) {
    for (;;) {
        const std::uint64_t id = Random();
        // insert reports false for an id already present, so another is drawn.
        if (inUse.insert(id).second)
            return id;
    }
}

} // namespace ovkhost
