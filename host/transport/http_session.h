// One HTTP/1.1 connection: reads requests within the limits, refuses foreign origins,
// hands the plug-in's routes to the plug-in, serves the web root, upgrades /wamp.
#ifndef OVKHOST_HTTP_SESSION_H
#define OVKHOST_HTTP_SESSION_H

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "host/bridge/answer_body.h"
#include "host/bridge/plugin_call.h"
#include "host/telemetry/host_metrics.h"
#include "host/transport/connections.h"

namespace ovkhost {

struct AccessPolicy;
struct SessionParts;

class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(boost::asio::ip::tcp::socket &&socket, SessionParts &parts, ConnectionSlot slot);
    void Start();
    void Stop() override;
    void Abort() override;

private:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<AnswerBody>;

    void WaitForRequest();
    void OnFirstBytes(boost::beast::error_code ec, std::size_t bytes);
    // Feeds the buffered bytes to the parser: true once it has the header (or, with
    // wholeMessage, the whole request) or has failed, false when it needs more bytes.
    bool ParseBuffered(bool wholeMessage, boost::beast::error_code &ec);
    void ReadHeader();
    void OnHeader(boost::beast::error_code ec, std::size_t bytes);
    void OnContinueSent(boost::beast::error_code ec, std::size_t bytes);
    void ReadBody();
    void OnBody(boost::beast::error_code ec, std::size_t bytes);
    void OnReadError(boost::beast::error_code ec);

    // Checks that need only the header; an answer when the request is refused.
    std::optional<Response> Admit(const Request &request);
    void Upgrade();
    void Dispatch();
    Response CallPluginRoute(bool authenticate);
    // The plug-in's answer; when the call failed or gave no valid status, failure holds
    // the host's own answer instead.
    PluginReply AskPlugin(bool authenticate, std::optional<Response> &failure);
    Response AnswerFrom(PluginReply &&answer);
    // A request under the plug-in's routes; one that enables or disables NFC events also
    // tells the router whose card events are to be delivered.
    Response CallDataRoute();
    // 409 {"error":"reader-busy"} when another origin's page holds the card events.
    std::optional<Response> RefuseIfCardEventsHeld();
    void NoteEventOrigin();
    void ServeFile();

    Response MakeError(boost::beast::http::status status, const std::string &text);
    // 403 for an Origin not on the allow-list, in a form the page can read and act on.
    Response RefuseOrigin(std::string_view origin);
    // Sends an answer. Without keep-alive the connection closes after it; with drain the
    // unread rest of the request is read and dropped first.
    void Send(Response &&response, bool drain = false);
    void Send(boost::beast::http::message_generator &&message, bool keepAlive, bool drain,
              unsigned status, std::uint64_t bytes);
    void OnWrite(bool keepAlive, bool drain, boost::beast::error_code ec, std::size_t bytes);
    void Close(bool drain);
    void DrainSome();
    void AccessLog(unsigned status, std::uint64_t bytes);
    // Counts and streams a refusal of the current request; its access line then goes out
    // at the refusal log's rate, under source.
    void NoteRequestRefusal(RefusalReason reason, std::string source, std::string_view detail);
    bool BodyPending() const;
    bool KeepAlive() const;

    boost::beast::tcp_stream m_stream;
    boost::beast::flat_buffer m_buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> m_parser;
    SessionParts &m_parts;
    ConnectionSlot m_slot;
    std::string m_peer;
    bool m_firstRequest = true;
    bool m_busy = false;     // a whole request is being answered
    bool m_stopping = false; // strand-local copy of the shutdown request
    bool m_requestStarted = false;
    bool m_draining = false; // answered; only reading what the client still sends
    std::size_t m_drained = 0;
    std::size_t m_headBytes = 0; // the head's bytes the parser took from the buffer here
    std::chrono::steady_clock::time_point m_requestStart;
    std::string m_requestLine;
    std::shared_ptr<const AccessPolicy> m_access; // the policy the current request is under
    bool m_pluginRoute = false;                   // the target is one of the plug-in's routes
    RequestRoute m_route = RequestRoute::Other;   // what the request is counted under
    int m_api = kApiNone;
    // Set when the current request was refused: the reason and source its line is under,
    // and whether the refusal's own line was written already (unset: it has none), which the
    // access line then follows, so that one refusal counts once against the budget.
    struct RequestRefusal {
        RefusalReason reason;
        std::string source;
        std::optional<bool> written;
    };
    std::optional<RequestRefusal> m_refusal;
    std::size_t m_headerFields = 0; // fields of the header, before any trailer
    std::string m_headerBlock;      // the plug-in's view of the header
    // Per-request texts whose room is kept from request to request.
    std::string m_method;
    std::string m_target;
    std::string m_logLine;
    Response m_response; // the answer being written
    char m_drainBuffer[16 * 1024];
};

} // namespace ovkhost

#endif
