// The body of the host's answers: either text the host made, or the plug-in's answer
// buffer written as it stands and handed back through the plug-in's FreeMem once written,
// so a plug-in answer is never copied.
#ifndef OVKHOST_ANSWER_BODY_H
#define OVKHOST_ANSWER_BODY_H

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include "host/bridge/plugin_call.h"

namespace ovkhost {

struct AnswerBody {
    class value_type {
    public:
        value_type &operator=(std::string text) {
            m_text = std::move(text);
            m_plugin = PluginBuffer();
            return *this;
        }
        // The plug-in's buffer, written without a copy.
        void Adopt(PluginBuffer buffer) {
            m_text.clear();
            m_plugin = std::move(buffer);
        }
        // Hands a plug-in buffer back now rather than with the next answer.
        void Release() { m_plugin = PluginBuffer(); }
        std::string_view View() const { return m_plugin ? m_plugin.View() : m_text; }
        std::size_t size() const { return View().size(); }

    private:
        std::string m_text;
        PluginBuffer m_plugin;
    };

    static std::uint64_t size(const value_type &body) { return body.size(); }

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(const boost::beast::http::header<isRequest, Fields> &, const value_type &body)
            : m_body(body) {}

        void init(boost::beast::error_code &ec) { ec = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code &ec) {
            ec = {};
            std::string_view bytes = m_body.View();
            return {{boost::asio::const_buffer(bytes.data(), bytes.size()), false}};
        }

    private:
        const value_type &m_body;
    };
};

} // namespace ovkhost

#endif
