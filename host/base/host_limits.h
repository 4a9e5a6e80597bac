// Every bound the host puts on what a client may send or make it hold.
#ifndef OVKHOST_HOST_LIMITS_H
#define OVKHOST_HOST_LIMITS_H

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ovkhost {

// Request line plus header fields of one HTTP request.
constexpr std::size_t kHeaderLimit = 16 * 1024;
// Body of one HTTP request; larger bodies are answered 413.
constexpr std::uint64_t kBodyLimit = 4 * 1024 * 1024;
// Time a client has to deliver a whole request once it has begun.
constexpr std::chrono::seconds kDefaultReadTimeout{30};
// Time a keep-alive connection may wait for its next request.
constexpr std::chrono::seconds kDefaultIdleTimeout{60};
// Time a socket-activated host stays up with no connection open; the service manager
// starts it again at the next one.
constexpr std::chrono::seconds kDefaultIdleExit{300};
constexpr std::chrono::seconds kMaxIdleExit{7 * 24 * 3600};
// How often a socket-activated host looks whether it has been idle long enough.
constexpr std::chrono::milliseconds kIdleCheckInterval{500};
// Time a client has to take a response off the wire.
constexpr std::chrono::seconds kWriteTimeout{30};
// After an accept fails (out of descriptors, say), every listener waits this long before
// the next: retried at once, one thread would spin on the connection still waiting.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// Open connections, HTTP and WebSocket together.
constexpr std::size_t kDefaultMaxConnections = 256;
// WebSockets hold at most half of the connection limit (rounded down), so HTTP requests
// always find room however many WebSockets are open.
constexpr std::size_t MaxWebSockets(std::size_t maxConnections) {
    return maxConnections / 2;
}
// Time a WebSocket has to open its WAMP session with HELLO once it is upgraded; a silent
// one would hold its place until the idle timeout.
constexpr std::chrono::seconds kDefaultHelloTimeout{10};
// One incoming WAMP message.
constexpr std::size_t kWampMessageLimit = 1024 * 1024;
// Lists and maps inside one another in a MessagePack WAMP message, the message itself
// counted: far more than a message with its details and arguments needs, few enough that
// reading one never goes deep into the stack.
constexpr std::size_t kMaxWampMsgpackNesting = 64;
// Bytes waiting to be sent on one WAMP connection; a reader slower than this is dropped.
constexpr std::size_t kWampSendQueueLimit = 4 * 1024 * 1024;
// A silent WebSocket peer is pinged after half of this and dropped after all of it.
constexpr std::chrono::seconds kWampIdleTimeout{120};
// WAMP sessions open at once (HELLO answered); one HELLO more is answered with ABORT.
// Each is a tab of the user's browser: far more than anyone uses, few enough that the
// fan-out of an event stays small.
constexpr std::size_t kMaxWampSessions = 64;
// What one origin may hold of a bound shared by all (sessions without Origin count as one
// origin): half, so that however many tabs or silent upgrades one site opens, another
// allowed site always gets in. Half is still far more than the tabs of one site; a bound of
// a single place stays whole, or nobody could have it.
constexpr std::size_t OriginShare(std::size_t places) {
    return places > 1 ? places / 2 : places;
}
// WAMP sessions of one origin (HELLO answered); one HELLO more is answered with the ABORT
// of kMaxWampSessions.
constexpr std::size_t kMaxWampSessionsPerOrigin = OriginShare(kMaxWampSessions);
// WebSockets of one origin, upgrades still waiting for HELLO included; one more upgrade is
// answered 503 as past MaxWebSockets.
constexpr std::size_t MaxWebSocketsPerOrigin(std::size_t maxConnections) {
    return OriginShare(MaxWebSockets(maxConnections));
}
// How long the origin that enabled the card events still holds them after its last WAMP
// session closed: a page reload, or ovk.js's first reconnect after a drop (1 s later), opens
// its next session well within it, so another origin polling its enabling meanwhile does
// not take them; closing the holder's tab frees the reader a few seconds later
// (--card-hold-grace shortens it for tests).
constexpr std::chrono::seconds kDefaultCardEventHoldGrace{5};
// Subscriptions of one session (distinct topics); one more is refused with an ERROR.
constexpr std::size_t kMaxWampSubscriptions = 16;
// Calls of one session waiting for the plug-in's answer; one more is refused with an ERROR.
constexpr std::size_t kMaxWampPendingCalls = 16;
// A call the plug-in has not answered in this time is answered wamp.error.canceled, so no
// client waits forever (--call-timeout shortens it for tests).
constexpr std::chrono::seconds kDefaultWampCallTimeout{10};
// How often the router looks for calls past their time.
constexpr std::chrono::milliseconds kWampCallSweep{50};
// At shutdown, the time a client has to answer the host's GOODBYE before the close.
constexpr std::chrono::milliseconds kWampGoodbyeWait{1000};
// After an answer that ends a connection early, unread request bytes are drained for
// this long (and at most kLingerDrainLimit bytes) so the answer is not lost to a reset.
constexpr std::chrono::seconds kLingerTimeout{2};
constexpr std::size_t kLingerDrainLimit = 8 * 1024 * 1024;
// At shutdown, connections still open after this are closed hard.
constexpr std::chrono::milliseconds kShutdownGrace{3000};
// Worker threads. Under load one is slower than two; 2, 4 and 8 measured alike within the
// noise of a shared machine (docs/performance.md), so the default stays at 4.
constexpr unsigned kDefaultThreads = 4;
constexpr unsigned kMaxThreads = 64;
// Connections answered 503 at once beyond the connection limit; past this they are
// closed without an answer.
constexpr std::size_t kMaxRejecting = 64;

// Log lines of one kind of refusal from one source (a user, an origin, else the peer's
// address) in each window; more are counted and told in one line when the window has
// passed. A few a second show the operator what happens and who does it; another user
// connecting in a loop wrote thousands, which slowed the owner's requests and filled the
// journal.
constexpr std::size_t kRefusalLogLinesPerWindow = 5;
constexpr std::chrono::milliseconds kRefusalLogWindow{1000};
// Sources followed at once: a desktop sees one or two; past this many (a flood from many
// origins) the rest share one budget per reason, so neither the log nor the table grows
// with the number of sources.
constexpr std::size_t kRefusalLogSources = 64;

// The admin socket: its requests are a command's, small and without a body to speak of
// (a few KiB of head, 4 KiB of body); it waits this long for one and its next; at most
// this many connections at once (each event stream is one), and a slow event reader is
// dropped once this many lines wait for it.
constexpr std::size_t kAdminHeaderLimit = 8 * 1024;
constexpr std::uint64_t kAdminBodyLimit = 4 * 1024;
constexpr std::chrono::seconds kAdminReadTimeout{10};
// How long a stopping host gives an event reader to take the stream's end: less than
// kShutdownGrace.
constexpr std::chrono::seconds kAdminStopWriteTimeout{2};
constexpr std::size_t kMaxAdminConnections = 16;
constexpr std::size_t kAdminEventQueueLines = 1024;

// The metrics listener (--metrics-listen): a scraper sends small GETs without a body; it
// waits this long for a request and for the next on a kept connection, and serves this
// many connections at once (a Prometheus server keeps one or two).
constexpr std::size_t kMetricsHeaderLimit = 8 * 1024;
constexpr std::chrono::seconds kMetricsReadTimeout{30};
constexpr std::size_t kMaxMetricsConnections = 8;

} // namespace ovkhost

#endif
