// One connection of the admin socket: HTTP/1.1 with keep-alive, small requests, a read
// timeout; the event stream as chunked JSON lines until the reader or the host goes.
#ifndef OVKHOST_ADMIN_SESSION_H
#define OVKHOST_ADMIN_SESSION_H

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "host/admin/admin_routes.h"

namespace ovkhost {

class AdminEventQueue;

class AdminSession : public std::enable_shared_from_this<AdminSession> {
public:
    using Protocol = boost::asio::local::stream_protocol;

    AdminSession(Protocol::socket &&socket, AdminParts &parts);
    ~AdminSession();
    void Start();
    // Any thread: an event stream is ended in order, anything else closed now.
    void Stop();

private:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Stream = boost::beast::basic_stream<Protocol>;

    void ReadRequest();
    void OnRequest(boost::beast::error_code ec, std::size_t bytes);
    void Reply(AdminReply reply, bool keepAlive, const std::string &allow);
    void OnWritten(bool keepAlive, boost::beast::error_code ec, std::size_t bytes);
    void StartEvents();
    void WatchReader();
    void Pump();
    void OnChunkWritten(boost::beast::error_code ec, std::size_t bytes);
    void Close();

    Stream m_stream;
    AdminParts &m_parts;
    // Bounds the end of an event stream once the host stops: a reader that takes nothing
    // must not hold the host past its shutdown grace.
    boost::asio::steady_timer m_stopTimer;
    boost::beast::flat_buffer m_buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> m_parser;
    std::shared_ptr<void> m_reply; // the answer being written
    // The event stream, on the session's strand.
    std::shared_ptr<AdminEventQueue> m_events;
    std::string m_out;
    bool m_writing = false;
    bool m_ending = false;   // the last chunk is to go out with what is queued
    bool m_lastSent = false; // the chunk being written ends the stream
    bool m_closed = false;
    char m_readerBuffer[256];
};

} // namespace ovkhost

#endif
