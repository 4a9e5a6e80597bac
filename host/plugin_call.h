// One call of the plug-in's ProcessRequest or AuthenticateToken: the request laid out as
// the plug-in reads it, the answer copied out and both buffers handed back through FreeMem.
#ifndef OVKHOST_PLUGIN_CALL_H
#define OVKHOST_PLUGIN_CALL_H

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "ovkplug.h"

namespace ovkhost {

// The request's header lines "Name: value\r\n" in the order received, except that the
// Origin line comes last, followed only by the x-jwstoken line(s): the plug-in reads the
// origin from the text after "Origin:" up to the next blank.
std::string BuildHeaderBlock(const boost::beast::http::fields &fields);
// The same into block, keeping its room.
void BuildHeaderBlock(const boost::beast::http::fields &fields, std::string &block);

struct PluginAnswer {
    bool result = false;
    std::uint16_t status = 0;
    std::string headers; // the plug-in's header block, without its terminating NUL
    std::string body;
};

// method and url are NUL-terminated texts.
PluginAnswer CallPlugin(ProcessRequestFn entry, FreeMemFn freeMem, const char *method,
                        const char *url, const std::string &headerBlock, const std::string &body);

// Copies the lines "Name: value\r\n" of block into fields. Framing fields (Content-Length,
// Transfer-Encoding, Connection, ...) stay the host's. Returns the number of lines left
// out because they were malformed.
int ApplyPluginHeaders(std::string_view block, boost::beast::http::fields &fields);

} // namespace ovkhost

#endif
