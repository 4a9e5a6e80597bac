// The host's way to send a WAMP message: its SendWampMessage service and the host handle
// that service is called with. Initialize hands both down; until then nothing is sent.
#ifndef OVK_WAMP_WAMP_SENDER_H
#define OVK_WAMP_WAMP_SENDER_H

#include "ovkplug.h"

#include <atomic>
#include <cstdint>

namespace ovk {

// Written by Initialize (a host thread); read on the host's WAMP threads and the engine's
// event thread, so each is an atomic of its own.
extern std::atomic<uint64_t> g_host;
extern std::atomic<SendWampMessageFn> g_sendWampMessage;

void SetWampSender(uint64_t host, SendWampMessageFn send);

} // namespace ovk

#endif
