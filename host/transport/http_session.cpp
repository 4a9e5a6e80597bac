#include "host/transport/http_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>

#include "host/admission/origin_policy.h"
#include "host/admission/peer_user.h"
#include "host/base/host_limits.h"
#include "host/base/host_log.h"
#include "host/base/options.h"
#include "host/bridge/event_audience.h"
#include "host/bridge/plugin_call.h"
#include "host/bridge/plugin_loader.h"
#include "host/router/wamp_router.h"
#include "host/router/wamp_serialization.h"
#include "host/telemetry/admin_events.h"
#include "host/telemetry/engine_watch.h"
#include "host/telemetry/refusal_log.h"
#include "host/transport/session_parts.h"
#include "host/transport/static_files.h"
#include "host/transport/websocket_session.h"
#include "rules/origin_syntax.h"
#include "rules/plugin_routes.h"

namespace ovkhost {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr const char *kServerName = "ovkhost";
constexpr std::string_view kTokenPath = "/token";
constexpr std::string_view kWampPath = "/wamp";
constexpr std::string_view kDataRoute = ovk::rules::kDataRoute;
constexpr std::string_view kHealthRoute = ovk::rules::kHealthRoute;

std::string_view PathOf(std::string_view target) {
    return target.substr(0, target.find('?'));
}

std::string PeerText(const tcp::socket &socket) {
    beast::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    return ec ? "-" : EndpointText(endpoint);
}

std::size_t FieldCount(const http::fields &fields) {
    return static_cast<std::size_t>(std::distance(fields.begin(), fields.end()));
}

// The route a request is counted under; the plug-in's data and health requests apart, told
// as the plug-in tells them: a pre-flight is answered before any routing, and the routes
// match anywhere in the URL, the data route first.
RequestRoute RequestRouteOf(const http::request_header<> &request, bool pluginRoute, bool files) {
    std::string_view path = PathOf(request.target());
    if (pluginRoute) {
        std::string_view target = request.target();
        if (request.method_string() == "OPTIONS")
            return RequestRoute::Plugin;
        if (target.find(kDataRoute) != std::string_view::npos)
            return RequestRoute::Tpxdata;
        if (target.find(kHealthRoute) != std::string_view::npos)
            return RequestRoute::Health;
        return RequestRoute::Plugin;
    }
    if (path == kTokenPath)
        return RequestRoute::Token;
    if (path == kWampPath)
        return RequestRoute::Wamp;
    if (files && (request.method() == http::verb::get || request.method() == http::verb::head))
        return RequestRoute::File;
    return RequestRoute::Other;
}

// Each element of the comma-separated lists in the fields named name, blanks trimmed and
// empty elements left out (RFC 9110, 5.6.1).
template <typename Visit>
void ForEachListItem(const http::fields &fields, http::field name, Visit visit) {
    for (const auto &field : fields) {
        if (field.name() != name)
            continue;
        std::string_view list = field.value();
        while (!list.empty()) {
            auto comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
                item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
                item.remove_suffix(1);
            if (!item.empty())
                visit(item);
        }
    }
}

// No Transfer-Encoding, or exactly one coding and that is chunked. For any other the
// parser finds no body framing and would read the body as the next request.
bool HasPlainFraming(const http::fields &fields) {
    std::size_t codings = 0;
    bool chunked = false;
    ForEachListItem(fields, http::field::transfer_encoding, [&](std::string_view coding) {
        ++codings;
        chunked = beast::iequals(coding, "chunked");
    });
    return codings == 0 || (codings == 1 && chunked);
}

// A browser says so when another site made it send the request.
bool IsFromAnotherSite(const http::fields &fields) {
    for (const auto &field : fields) {
        if (!beast::iequals(field.name_string(), "Sec-Fetch-Site"))
            continue;
        if (beast::iequals(field.value(), "cross-site") ||
            beast::iequals(field.value(), "same-site"))
            return true;
    }
    return false;
}

// A printable, bounded copy of request text for the access log, appended to out.
void AppendLogSafe(std::string &out, std::string_view text) {
    constexpr std::size_t kMax = 200;
    for (char c : text.substr(0, kMax)) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '"') {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out.push_back(c);
        }
    }
    if (text.size() > kMax)
        out += "...";
}

std::string LogSafe(std::string_view text) {
    std::string out;
    AppendLogSafe(out, text);
    return out;
}

// "METHOD target" as the access log shows it, into line (its room is kept from request
// to request).
void SetRequestLine(std::string &line, const http::request_header<> &request) {
    line.assign(request.method_string());
    line.push_back(' ');
    AppendLogSafe(line, request.target());
}

// Whether "Name: value" would hold the text "Origin:". A name holds no colon, so the
// text either ends the name ("X-Origin") or lies in the value.
bool FieldLineHoldsOrigin(std::string_view name, std::string_view value) {
    constexpr std::string_view kOrigin = "Origin";
    return (name.size() >= kOrigin.size() &&
            name.substr(name.size() - kOrigin.size()) == kOrigin) ||
           value.find("Origin:") != std::string_view::npos;
}

// The request's Origin (nullopt: none; a second one was refused on admission).
std::optional<std::string> OriginOf(const http::request_header<> &request) {
    auto field = request.find(http::field::origin);
    if (field == request.end())
        return std::nullopt;
    return std::string(field->value());
}

// The first serialization of the client's Sec-WebSocket-Protocol list, in its order, that
// the host speaks: exact names, so wamp.2.json.batched is not wamp.2.json.
std::optional<WampSerialization> ChosenSerialization(const http::fields &fields) {
    std::optional<WampSerialization> chosen;
    ForEachListItem(fields, http::field::sec_websocket_protocol, [&](std::string_view item) {
        if (!chosen)
            chosen = SerializationOf(item);
    });
    return chosen;
}

// An Origin the host may repeat in a header and a JSON text as it stands: a single origin as
// browsers serialise it. "null", "*", lists and bytes outside printable ASCII are not.
bool IsEchoableOrigin(std::string_view origin) {
    std::string why;
    if (origin == "*" || !ovk::rules::IsValidOriginText(origin, why))
        return false;
    return std::all_of(origin.begin(), origin.end(), [](char c) {
        return c > ' ' && c < 0x7f && c != ',' && c != '"' && c != '\\';
    });
}

// compat: the plug-in's header block goes out as it is, with content-type added: pages
// send their bodies as application/json, and a cross-site request with that type is asked
// about first, so the pre-flight's list of allowed headers must name it.
void AllowContentTypeHeader(http::fields &fields) {
    if (fields.find(http::field::access_control_allow_headers) == fields.end())
        return;
    std::string list;
    bool named = false;
    ForEachListItem(fields, http::field::access_control_allow_headers, [&](std::string_view item) {
        named = named || beast::iequals(item, "content-type");
        list += list.empty() ? "" : ", ";
        list += item;
    });
    if (!named)
        fields.set(http::field::access_control_allow_headers,
                   list + (list.empty() ? "" : ", ") + "content-type");
}

} // namespace

HttpSession::HttpSession(tcp::socket &&socket, SessionParts &parts, ConnectionSlot slot)
    : m_stream(std::move(socket)), m_parts(parts), m_slot(std::move(slot)) {
    m_peer = PeerText(m_stream.socket());
}

void HttpSession::Start() {
    net::dispatch(m_stream.get_executor(), [self = shared_from_this()] {
        self->m_slot.Attach(self);
        self->WaitForRequest();
    });
}

void HttpSession::Stop() {
    net::post(m_stream.get_executor(), [self = shared_from_this()] {
        self->m_stopping = true;
        // A connection between requests closes now; one being answered closes after it.
        if (!self->m_busy || self->m_draining)
            self->m_stream.cancel();
    });
}

void HttpSession::Abort() {
    net::post(m_stream.get_executor(), [self = shared_from_this()] {
        beast::error_code ec;
        self->m_stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        self->m_stream.close();
    });
}

void HttpSession::WaitForRequest() {
    m_busy = false;
    m_requestStarted = false;
    if (m_stopping || m_parts.stopping) {
        Close(false);
        return;
    }
    m_parser.emplace();
    m_access.reset();
    m_route = RequestRoute::Other;
    m_api = kApiNone;
    m_parser->header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    m_parser->body_limit(kBodyLimit);
    if (m_buffer.size() > 0) {
        // Pipelined bytes of the next request are already here.
        m_requestStarted = true;
        m_requestStart = std::chrono::steady_clock::now();
        m_stream.expires_after(m_parts.options.readTimeout);
        ReadHeader();
        return;
    }
    // A fresh connection must begin its request within the read timeout; a kept-alive
    // one may wait the idle timeout for its next request.
    m_stream.expires_after(m_firstRequest ? m_parts.options.readTimeout
                                          : m_parts.options.idleTimeout);
    m_stream.async_read_some(
        m_buffer.prepare(kReadChunk),
        beast::bind_front_handler(&HttpSession::OnFirstBytes, shared_from_this()));
}

void HttpSession::OnFirstBytes(beast::error_code ec, std::size_t bytes) {
    if (ec) {
        OnReadError(ec);
        return;
    }
    m_buffer.commit(bytes);
    m_requestStarted = true;
    m_requestStart = std::chrono::steady_clock::now();
    m_stream.expires_after(m_parts.options.readTimeout);
    ReadHeader();
}

bool HttpSession::ParseBuffered(bool wholeMessage, beast::error_code &ec) {
    m_parser->eager(wholeMessage);
    ec = {};
    while (m_buffer.size() > 0) {
        std::size_t used = m_parser->put(m_buffer.data(), ec);
        m_buffer.consume(used);
        if (!wholeMessage)
            m_headBytes += used;
        if (ec == http::error::need_more) {
            ec = {};
            return false;
        }
        if (ec || (wholeMessage ? m_parser->is_done() : m_parser->is_header_done()))
            return true;
        if (used == 0)
            return false;
    }
    return false;
}

void HttpSession::ReadHeader() {
    // A request usually arrives whole in the first read: parsed here, it is answered
    // without another pass through the scheduler for each of its parts.
    m_headBytes = 0;
    beast::error_code ec;
    if (ParseBuffered(false, ec)) {
        OnHeader(ec, 0);
        return;
    }
    http::async_read_header(m_stream, m_buffer, *m_parser,
                            beast::bind_front_handler(&HttpSession::OnHeader, shared_from_this()));
}

void HttpSession::OnReadError(beast::error_code ec) {
    m_requestLine.clear();
    if (ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::operation_aborted || ec == net::error::connection_reset) {
        Close(false);
        return;
    }
    if (ec == beast::error::timeout) {
        // The stream has closed the socket already: no answer can go out.
        if (m_requestStarted)
            LogInfo(m_peer + " request not complete within the read timeout; closed");
        Close(false);
        return;
    }
    if (ec == http::error::header_limit) {
        NoteRequestRefusal(RefusalReason::Limits, std::string(PeerSource(m_peer)),
                           "request header larger than " + std::to_string(kHeaderLimit) + " bytes");
        Send(MakeError(http::status::request_header_fields_too_large,
                       "the request header is larger than " + std::to_string(kHeaderLimit) +
                           " bytes"),
             true);
        return;
    }
    if (ec == http::error::body_limit) {
        if (m_parser && m_parser->is_header_done()) {
            const auto &request = m_parser->get();
            SetRequestLine(m_requestLine, request);
        }
        NoteRequestRefusal(RefusalReason::Limits, std::string(PeerSource(m_peer)),
                           "request body larger than " + std::to_string(kBodyLimit) + " bytes");
        Send(MakeError(http::status::payload_too_large,
                       "the request body is larger than " + std::to_string(kBodyLimit) + " bytes"),
             true);
        return;
    }
    // Anything else the parser refused: the stream cannot be trusted past it.
    Send(MakeError(http::status::bad_request, "malformed request: " + ec.message()), true);
}

void HttpSession::OnHeader(beast::error_code ec, std::size_t bytes) {
    // The parser's own limit is approximate (it leaves the request line out); the exact
    // size of the head is what it consumed.
    bytes += m_headBytes;
    if (!ec && bytes > kHeaderLimit)
        ec = http::error::header_limit;
    if (ec) {
        OnReadError(ec);
        return;
    }
    m_firstRequest = false;
    const Request &request = m_parser->get();
    SetRequestLine(m_requestLine, request);
    m_pluginRoute = m_parts.plugin.MatchesRoute(request.target());
    m_route = RequestRouteOf(request, m_pluginRoute, !m_parts.files.Root().empty());
    if (m_route == RequestRoute::Tpxdata)
        m_api = ApiLabel(request.target());
    if (auto refusal = Admit(request)) {
        Send(std::move(*refusal), BodyPending());
        return;
    }
    // What the plug-in is given is the header as it stands now: the parser adds trailer
    // fields to the same list once the body is read.
    m_headerFields = FieldCount(request);
    if (m_pluginRoute || PathOf(request.target()) == kTokenPath)
        BuildHeaderBlock(request, m_headerBlock);
    else
        m_headerBlock.clear();
    if (beast::websocket::is_upgrade(request)) {
        Upgrade();
        return;
    }
    if (beast::iequals(request[http::field::expect], "100-continue")) {
        // Tell the client to send the body now rather than after its own wait.
        auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                       request.version());
        http::async_write(m_stream, *cont,
                          [self = shared_from_this(), cont](beast::error_code e, std::size_t n) {
                              self->OnContinueSent(e, n);
                          });
        return;
    }
    ReadBody();
}

void HttpSession::OnContinueSent(beast::error_code ec, std::size_t) {
    if (ec) {
        Close(false);
        return;
    }
    ReadBody();
}

void HttpSession::ReadBody() {
    beast::error_code ec;
    if (m_parser->is_done() || ParseBuffered(true, ec)) {
        OnBody(ec, 0);
        return;
    }
    http::async_read(m_stream, m_buffer, *m_parser,
                     beast::bind_front_handler(&HttpSession::OnBody, shared_from_this()));
}

void HttpSession::OnBody(beast::error_code ec, std::size_t) {
    if (ec) {
        OnReadError(ec);
        return;
    }
    if (FieldCount(m_parser->get()) != m_headerFields) {
        // Trailer fields were checked by nothing: an Origin among them would pass for the
        // caller's own.
        Send(MakeError(http::status::bad_request, "request trailers are not accepted"), true);
        return;
    }
    m_busy = true;
    m_stream.expires_never();
    Dispatch();
}

std::optional<HttpSession::Response> HttpSession::Admit(const Request &request) {
    // Kept for the answer too: a reload meanwhile does not change what this request saw.
    m_access = m_parts.access.Get();
    const OriginPolicy &policy = m_access->origins;
    auto hosts = request.equal_range(http::field::host);
    if (std::distance(hosts.first, hosts.second) > 1)
        return MakeError(http::status::bad_request, "the request has more than one Host header");
    auto host = request.find(http::field::host);
    if (host == request.end()) {
        if (request.version() >= 11 && policy.ChecksHost())
            return MakeError(http::status::bad_request, "the request has no Host header");
    } else if (!policy.AllowsHost(host->value())) {
        // A page whose own name was rebound to this address: not one of ours.
        NoteRequestRefusal(RefusalReason::CrossSite, std::string(PeerSource(m_peer)),
                           "Host " + LogSafe(host->value()));
        return MakeError(http::status::forbidden,
                         "this host does not serve the name " + LogSafe(host->value()));
    }
    auto origins = request.equal_range(http::field::origin);
    std::size_t count = static_cast<std::size_t>(std::distance(origins.first, origins.second));
    if (count > 1)
        return MakeError(http::status::bad_request, "the request has more than one Origin header");
    if (count == 1 && !policy.AllowsOrigin(origins.first->value())) {
        NoteRequestRefusal(RefusalReason::Origin, "origin " + LogSafe(origins.first->value()),
                           "Origin " + LogSafe(origins.first->value()) + ": " + m_requestLine);
        return RefuseOrigin(origins.first->value());
    }
    // An <img>, a link or a no-cors fetch of another site carries no Origin, but the browser
    // marks it: with nothing to say which site sent it, none of them is let in.
    if (count == 0 && IsFromAnotherSite(request)) {
        NoteRequestRefusal(RefusalReason::CrossSite, std::string(PeerSource(m_peer)),
                           "another site's request without Origin: " + m_requestLine);
        return MakeError(
            http::status::forbidden,
            "a request another site made the browser send must carry an allowed Origin");
    }
    if (!HasPlainFraming(request))
        return MakeError(http::status::bad_request,
                         "the only Transfer-Encoding accepted is chunked, alone");
    // compat: the plug-in takes the first "Origin:" anywhere in the block as the origin,
    // and it names the caller's token directory. Another line holding that text, such as
    // "X-Origin: ..." or "api-key: x Origin: ...", would let one page pass for another.
    for (const auto &field : request) {
        if (field.name() == http::field::origin)
            continue;
        if (FieldLineHoldsOrigin(field.name_string(), field.value()))
            return MakeError(http::status::bad_request,
                             "only the Origin header may hold the text \"Origin:\"");
    }
    if (m_pluginRoute && request.method() != http::verb::get &&
        request.method() != http::verb::post && request.method() != http::verb::options) {
        Response response = MakeError(http::status::method_not_allowed,
                                      "the plug-in's routes take GET, POST and OPTIONS");
        response.set(http::field::allow, "GET, POST, OPTIONS");
        return response;
    }
    return std::nullopt;
}

void HttpSession::Upgrade() {
    const Request &request = m_parser->get();
    if (PathOf(request.target()) != kWampPath) {
        Send(MakeError(http::status::not_found, "no WebSocket service here; WAMP is on /wamp"));
        return;
    }
    if (!m_parts.plugin.Exports().HasWamp()) {
        Send(MakeError(http::status::not_implemented, "the plug-in offers no WAMP session"));
        return;
    }
    const std::optional<WampSerialization> serialization = ChosenSerialization(request);
    if (!serialization) {
        Send(MakeError(http::status::bad_request, "the WebSocket upgrade must offer the "
                                                  "subprotocol wamp.2.json or wamp.2.msgpack"));
        return;
    }
    const std::optional<std::string> origin = OriginOf(request);
    WebSocketPlace place = m_slot.TakeWebSocketShare(origin);
    if (place != WebSocketPlace::Taken) {
        // Past their share, WebSockets would take the places HTTP requests need; past its
        // own, one site would take the places of the others.
        const bool allTaken = place == WebSocketPlace::AllTaken;
        NoteRequestRefusal(
            RefusalReason::Limits,
            allTaken ? std::string(PeerSource(m_peer)) : RefusalSource(origin, m_peer),
            allTaken
                ? std::string("too many WebSocket connections")
                : "too many WebSocket connections of " +
                      (origin ? LogSafe(*origin) : std::string("no Origin")) + " (" +
                      std::to_string(m_parts.registry.WebSocketsPerOrigin()) + " is its share)");
        // The same answer either way: the page can do nothing else about it.
        Response response =
            MakeError(http::status::service_unavailable, "too many WebSocket connections");
        response.set(http::field::retry_after, "1");
        Send(std::move(response));
        return;
    }
    m_stream.expires_never();
    AccessLog(101, 0);
    auto session = std::make_shared<WebSocketSession>(m_stream.release_socket(), m_parts,
                                                      std::move(m_slot), m_peer);
    session->Start(m_parser->release(), *serialization);
}

void HttpSession::Dispatch() {
    const Request &request = m_parser->get();
    std::string_view path = PathOf(request.target());
    const PluginExports &exports = m_parts.plugin.Exports();
    Response response;
    if (path == kTokenPath && request.method() == http::verb::post) {
        if (!exports.AuthenticateToken) {
            response =
                MakeError(http::status::not_implemented, "the plug-in issues no access tokens");
        } else {
            response = CallPluginRoute(true);
        }
    } else if (m_pluginRoute) {
        response = CallDataRoute();
    } else if (path == kTokenPath && request.method() == http::verb::options) {
        // The plug-in answers every pre-flight itself, that of /token included.
        response = CallPluginRoute(false);
    } else if (path == kTokenPath) {
        response = MakeError(http::status::method_not_allowed, "use POST for /token");
        response.set(http::field::allow, "POST, OPTIONS");
    } else if (request.method() == http::verb::get || request.method() == http::verb::head) {
        ServeFile();
        return;
    } else {
        response = MakeError(http::status::not_found, "nothing here");
    }
    Send(std::move(response));
}

HttpSession::Response HttpSession::CallDataRoute() {
    const Request &request = m_parser->get();
    WampRouter &router = m_parts.router;
    std::optional<Response> failure;
    PluginReply answer;
    {
        // Two pages enabling NFC events at once: without the order, the host could note
        // the first page's origin after the plug-in had registered the second page's
        // applet. Only the plug-in's data operations reach the engine's events (the plug-in
        // takes any URL holding the data route for one); the health probe and the rest need
        // no order and do not wait behind an engine call. The answer is made into a
        // response after the order is let go.
        // The URL is read once, as the plug-in reads it, and before the order is taken.
        const std::optional<NfcRequest> read = ReadNfcRequest(request.target());
        std::unique_lock<ShortLock> order(m_parts.pluginRouteOrder, std::defer_lock);
        if (request.target().find(kDataRoute) != std::string_view::npos) {
            order.lock();
            // Under the order, so no enabling in the plug-in changes the holder meanwhile.
            // A URL the plug-in's reader cannot read is refused too.
            if (request.method() != http::verb::options && MayChangeNfcEvents(read)) {
                if (std::optional<Response> refusal = RefuseIfCardEventsHeld())
                    return std::move(*refusal);
            }
        }
        NfcRequest nfc = ClassifyNfcRequest(read);
        if (nfc == NfcRequest::Other) {
            answer = AskPlugin(false, failure);
            // An enabling the host did not recognise by its URL still shows in its answer.
            if (!failure &&
                ReadNfcOutcome(nfc, answer.status, answer.body.View()) == NfcOutcome::Enabled)
                NoteEventOrigin();
        } else {
            // While the plug-in changes whose events they are, they may already be the next
            // caller's: the router holds them back until the answer says whose they are.
            struct Hold {
                WampRouter &router;
                explicit Hold(WampRouter &r) : router(r) { router.HoldEvents(); }
                ~Hold() { router.ReleaseEvents(); }
            } hold(router);
            answer = AskPlugin(false, failure);
            switch (failure ? NfcOutcome::Unchanged
                            : ReadNfcOutcome(nfc, answer.status, answer.body.View())) {
            case NfcOutcome::Enabled:
                NoteEventOrigin();
                break;
            case NfcOutcome::Disabled:
                router.ClearEventOrigin();
                LogInfo(m_peer + " disabled NFC events: card events go to no WAMP session");
                break;
            case NfcOutcome::Unchanged:
                break;
            }
        }
    }
    return failure ? std::move(*failure) : AnswerFrom(std::move(answer));
}

void HttpSession::NoteEventOrigin() {
    const Request &request = m_parser->get();
    auto origin = request.find(http::field::origin);
    if (origin == request.end()) {
        m_parts.router.SetEventOrigin(std::nullopt);
        LogInfo(m_peer + " enabled NFC events: card events go to WAMP sessions without Origin");
    } else {
        m_parts.router.SetEventOrigin(std::string(origin->value()));
        LogInfo(m_peer + " enabled NFC events: card events go to WAMP sessions of " +
                LogSafe(origin->value()));
    }
}

std::optional<HttpSession::Response> HttpSession::RefuseIfCardEventsHeld() {
    const Request &request = m_parser->get();
    const std::optional<std::string> origin = OriginOf(request);
    if (!m_parts.router.CardEventsHeldFrom(origin))
        return std::nullopt;
    // The page is not told whose they are: that would tell it which other site its user
    // has open. The operator is.
    WampRouter::CardEventOwner owner = m_parts.router.CardEvents();
    const std::string holder = owner.origin ? LogSafe(*owner.origin) : "a caller without Origin";
    const std::string caller = origin ? LogSafe(*origin) : "a caller without Origin";
    // A page asking again and again must not flood the log: its lines share the refusal
    // log's budget of its origin.
    const std::string source = RefusalSource(origin, m_peer);
    NoteRequestRefusal(RefusalReason::ReaderBusy, source,
                       m_requestLine + " of " + caller + ": the card events are held by " + holder +
                           (owner.inGrace ? ", whose page has just closed or is reloading"
                                          : ", whose page is open"));
    m_refusal->written = LogRefusal(RefusalReason::ReaderBusy, source, RefusalLogLevel::Info,
                                    m_peer + " NFC events not changed for " + caller +
                                        ": a page of " + holder + " holds them");
    Response response(http::status::conflict, request.version());
    response.set(http::field::server, kServerName);
    response.set(http::field::content_type, "application/json");
    response.body() = "{\"error\":\"reader-busy\"}";
    response.prepare_payload();
    return response;
}

HttpSession::Response HttpSession::CallPluginRoute(bool authenticate) {
    std::optional<Response> failure;
    PluginReply answer = AskPlugin(authenticate, failure);
    return failure ? std::move(*failure) : AnswerFrom(std::move(answer));
}

PluginReply HttpSession::AskPlugin(bool authenticate, std::optional<Response> &failure) {
    const Request &request = m_parser->get();
    const PluginExports &exports = m_parts.plugin.Exports();
    PluginReply answer;
    try {
        // NUL-terminated copies for the plug-in, in room kept from request to request.
        m_method.assign(request.method_string());
        m_target.assign(request.target());
        auto started = std::chrono::steady_clock::now();
        answer = CallPlugin(authenticate ? exports.AuthenticateToken : exports.ProcessRequest,
                            exports.FreeMem, m_method.c_str(), m_target.c_str(), m_headerBlock,
                            request.body());
        Metrics().ObservePluginCall(std::chrono::steady_clock::now() - started);
    } catch (const std::exception &e) {
        LogError(std::string("the plug-in call failed: ") + e.what());
        failure = MakeError(http::status::internal_server_error, "the plug-in failed");
        return answer;
    } catch (...) {
        LogError("the plug-in call failed");
        failure = MakeError(http::status::internal_server_error, "the plug-in failed");
        return answer;
    }
    if (answer.status < 100 || answer.status > 599) {
        LogError("the plug-in answered " + m_requestLine + " with the status " +
                 std::to_string(answer.status));
        failure =
            MakeError(http::status::internal_server_error, "the plug-in gave no valid status");
    }
    return answer;
}

HttpSession::Response HttpSession::AnswerFrom(PluginReply &&answer) {
    const Request &request = m_parser->get();
    m_parts.engine.NoteAnswer(m_route, m_api, answer.status, answer.body.View());
    Response response(static_cast<http::status>(answer.status), request.version());
    response.set(http::field::server, kServerName);
    if (int dropped = ApplyPluginHeaders(answer.headers.View(), response))
        LogWarning("left out " + std::to_string(dropped) +
                   " malformed header line(s) of the plug-in");
    if (request.method() == http::verb::options)
        AllowContentTypeHeader(response);
    response.body().Adopt(std::move(answer.body));
    response.prepare_payload();
    return response;
}

void HttpSession::ServeFile() {
    const Request &request = m_parser->get();
    auto file = m_parts.files.Resolve(request.target());
    if (!file) {
        Send(MakeError(http::status::not_found, "nothing here"));
        return;
    }
    beast::error_code ec;
    http::file_body::value_type body;
    body.open(file->c_str(), beast::file_mode::scan, ec);
    if (ec) {
        Send(MakeError(http::status::not_found, "nothing here"));
        return;
    }
    std::uint64_t size = body.size();
    bool keepAlive = KeepAlive();
    // A HEAD answer has the GET answer's header without its body.
    auto setHeader = [&](auto &response) {
        response.set(http::field::server, kServerName);
        response.set(http::field::content_type, StaticFiles::MimeType(*file));
        response.set(http::field::cache_control, "no-cache");
        response.set("X-Content-Type-Options", "nosniff");
        response.content_length(size);
        response.keep_alive(keepAlive);
    };
    if (request.method() == http::verb::head) {
        http::response<http::empty_body> response(http::status::ok, request.version());
        setHeader(response);
        Send(http::message_generator(std::move(response)), keepAlive, false, 200, 0);
        return;
    }
    http::response<http::file_body> response(std::piecewise_construct,
                                             std::make_tuple(std::move(body)),
                                             std::make_tuple(http::status::ok, request.version()));
    setHeader(response);
    Send(http::message_generator(std::move(response)), keepAlive, false, 200, size);
}

HttpSession::Response HttpSession::MakeError(http::status status, const std::string &text) {
    unsigned version = m_parser && m_parser->is_header_done() ? m_parser->get().version() : 11;
    Response response(status, version);
    response.set(http::field::server, kServerName);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = text + "\n";
    response.prepare_payload();
    return response;
}

HttpSession::Response HttpSession::RefuseOrigin(std::string_view origin) {
    Response response(http::status::forbidden, m_parser->get().version());
    response.set(http::field::server, kServerName);
    response.set(http::field::content_type, "application/json");
    response.set(http::field::vary, "Origin");
    if (IsEchoableOrigin(origin)) {
        // The refused page may read why: otherwise it could not tell this answer from a
        // host that is not running, and could not tell its user what to do.
        response.set(http::field::access_control_allow_origin, origin);
        response.body() =
            "{\"error\":\"origin-not-allowed\",\"origin\":\"" + std::string(origin) + "\"}";
    } else {
        response.body() = "{\"error\":\"origin-not-allowed\"}";
    }
    response.prepare_payload();
    return response;
}

bool HttpSession::BodyPending() const {
    if (!m_parser || !m_parser->is_header_done())
        return true;
    // A Transfer-Encoding other than chunked leaves the body's end unknown: whatever
    // follows is not a request.
    if (m_parser->chunked() || m_parser->get().count(http::field::transfer_encoding) > 0)
        return true;
    auto length = m_parser->content_length();
    return length && *length > 0;
}

bool HttpSession::KeepAlive() const {
    return m_parser && m_parser->is_header_done() && m_parser->get().keep_alive() && !m_stopping &&
           !m_parts.stopping;
}

void HttpSession::Send(Response &&response, bool drain) {
    bool keepAlive = !drain && KeepAlive();
    if (m_parser && m_parser->is_header_done()) {
        const Request &request = m_parser->get();
        // Older Chromium asks before a public page may reach a private address.
        if (request.method() == http::verb::options &&
            beast::iequals(request["Access-Control-Request-Private-Network"], "true"))
            response.set("Access-Control-Allow-Private-Network", "true");
        // The host's own errors (a failed plug-in, a body too large, a wrong method) are as
        // readable to an allowed page as the plug-in's answers, so it can say what failed.
        auto origin = request.find(http::field::origin);
        if (origin != request.end() && request.count(http::field::origin) == 1 &&
            response.find(http::field::access_control_allow_origin) == response.end() &&
            (m_access ? m_access : m_parts.access.Get())->origins.AllowsOrigin(origin->value()) &&
            IsEchoableOrigin(origin->value())) {
            response.set(http::field::access_control_allow_origin, origin->value());
            response.set(http::field::vary, "Origin");
        }
    }
    response.keep_alive(keepAlive);
    m_busy = true;
    AccessLog(response.result_int(), response.body().size());
    // Kept in the session while it is written: no allocation for a generator per answer.
    m_response = std::move(response);
    m_stream.expires_after(kWriteTimeout);
    http::async_write(
        m_stream, m_response,
        beast::bind_front_handler(&HttpSession::OnWrite, shared_from_this(), keepAlive, drain));
}

void HttpSession::Send(http::message_generator &&message, bool keepAlive, bool drain,
                       unsigned status, std::uint64_t bytes) {
    m_busy = true;
    AccessLog(status, bytes);
    m_stream.expires_after(kWriteTimeout);
    beast::async_write(
        m_stream, std::move(message),
        beast::bind_front_handler(&HttpSession::OnWrite, shared_from_this(), keepAlive, drain));
}

void HttpSession::OnWrite(bool keepAlive, bool drain, beast::error_code ec, std::size_t) {
    // The plug-in's buffer goes back as soon as it is written, not with the next answer.
    m_response.body().Release();
    if (ec) {
        Close(false);
        return;
    }
    if (!keepAlive) {
        Close(drain);
        return;
    }
    WaitForRequest();
}

void HttpSession::Close(bool drain) {
    beast::error_code ec;
    m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!drain || ec) {
        m_stream.close();
        return;
    }
    // Closing with unread bytes would reset the connection and could destroy the answer
    // before the client has read it.
    m_drained = 0;
    m_draining = true;
    m_stream.expires_after(kLingerTimeout);
    DrainSome();
}

void HttpSession::DrainSome() {
    m_stream.async_read_some(net::buffer(m_drainBuffer),
                             [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                 self->m_drained += n;
                                 if (ec || self->m_drained > kLingerDrainLimit) {
                                     self->m_stream.close();
                                     return;
                                 }
                                 self->DrainSome();
                             });
}

void HttpSession::AccessLog(unsigned status, std::uint64_t bytes) {
    using namespace std::chrono;
    Metrics().CountRequest(m_route, m_api, status);
    std::string &line = m_logLine;
    line.assign(m_peer);
    line.append(" \"").append(m_requestLine.empty() ? "-" : m_requestLine).append("\" ");
    // The numbers as "%u %llu %.1fms" wrote them, without the formatted-output machinery.
    auto append = [&line](auto... number) {
        char text[32];
        auto result = std::to_chars(text, text + sizeof text, number...);
        line.append(text, result.ptr);
    };
    append(status);
    line.push_back(' ');
    append(bytes);
    if (m_requestStarted) {
        auto micros = duration_cast<microseconds>(steady_clock::now() - m_requestStart).count();
        line.push_back(' ');
        append(static_cast<double>(micros) / 1000.0, std::chars_format::fixed, 1);
        line.append("ms");
    }
    if (m_refusal) {
        if (!m_refusal->written)
            LogRefusal(m_refusal->reason, m_refusal->source, RefusalLogLevel::Info, line);
        else if (*m_refusal->written)
            LogInfo(line);
        m_refusal.reset();
        return;
    }
    LogInfo(line);
}

void HttpSession::NoteRequestRefusal(RefusalReason reason, std::string source,
                                     std::string_view detail) {
    NoteRefusal(reason, m_peer, detail);
    m_refusal.emplace(RequestRefusal{reason, std::move(source), std::nullopt});
}

} // namespace ovkhost
