/*
 * Publishes the send function and its host handle to reading threads.
 */
#include "wamp/wamp_sender.h"

namespace ovk {

std::atomic<uint64_t> g_host{0};
std::atomic<SendWampMessageFn> g_sendWampMessage{nullptr};

void SetWampSender(uint64_t host, SendWampMessageFn send) {
    // Stored first, so a reader that sees the function finds the handle set.
    g_host.store(host);
    g_sendWampMessage.store(send);
}

} // namespace ovk
