// One call of the plug-in's ProcessRequest or AuthenticateToken: the request laid out as
// the plug-in reads it, the answer kept in the plug-in's own buffers, and both buffers
// handed back through FreeMem.
#ifndef OVKHOST_PLUGIN_CALL_H
#define OVKHOST_PLUGIN_CALL_H

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http/fields.hpp>

#include "ovkplug.h"

namespace ovkhost {

// The request's header lines "Name: value\r\n" in the order received, except that the
// Origin line comes last, followed only by the x-jwstoken line(s): the plug-in reads the
// origin from the text after "Origin:" up to the next blank. Written into block, whose room
// is kept.
void BuildHeaderBlock(const boost::beast::http::fields &fields, std::string &block);

// A buffer the plug-in allocated, handed back through its FreeMem when this lets go.
class PluginBuffer {
public:
    PluginBuffer() = default;
    PluginBuffer(char *data, std::size_t size, FreeMemFn freeMem)
        : m_data(data), m_size(data ? size : 0), m_freeMem(freeMem) {}
    PluginBuffer(PluginBuffer &&other) noexcept { *this = std::move(other); }
    PluginBuffer &operator=(PluginBuffer &&other) noexcept {
        if (this != &other) {
            Free();
            m_data = std::exchange(other.m_data, nullptr);
            m_size = std::exchange(other.m_size, 0);
            m_freeMem = other.m_freeMem;
        }
        return *this;
    }
    PluginBuffer(const PluginBuffer &) = delete;
    PluginBuffer &operator=(const PluginBuffer &) = delete;
    ~PluginBuffer() { Free(); }

    explicit operator bool() const { return m_data != nullptr; }
    std::string_view View() const { return {m_data, m_size}; }

private:
    void Free() {
        if (m_data && m_freeMem)
            m_freeMem(m_data);
        m_data = nullptr;
        m_size = 0;
    }
    char *m_data = nullptr;
    std::size_t m_size = 0;
    FreeMemFn m_freeMem = nullptr;
};

// The answer as the plug-in's buffers hold it: headers without their terminating NUL.
struct PluginReply {
    bool result = false;
    std::uint16_t status = 0;
    PluginBuffer headers;
    PluginBuffer body;
};

// method and url are NUL-terminated texts.
PluginReply CallPlugin(ProcessRequestFn entry, FreeMemFn freeMem, const char *method,
                       const char *url, const std::string &headerBlock, std::string_view body);

// Copies the lines "Name: value\r\n" of block into fields. Framing fields (Content-Length,
// Transfer-Encoding, Connection, ...) stay the host's. Returns the number of lines left
// out because they were malformed.
int ApplyPluginHeaders(std::string_view block, boost::beast::http::fields &fields);

} // namespace ovkhost

#endif
