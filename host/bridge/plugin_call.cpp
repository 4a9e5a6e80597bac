#include "host/bridge/plugin_call.h"

#include <boost/beast/core/string.hpp>

namespace ovkhost {
namespace http = boost::beast::http;

namespace {

bool IsTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
        return true;
    default:
        return false;
    }
}

bool IsFramingField(std::string_view name) {
    using boost::beast::iequals;
    return iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") ||
           iequals(name, "Connection") || iequals(name, "Keep-Alive") || iequals(name, "Upgrade") ||
           iequals(name, "Trailer") || iequals(name, "TE");
}

} // namespace

void BuildHeaderBlock(const http::fields &fields, std::string &block) {
    auto isToken = [](const auto &field) {
        return boost::beast::iequals(field.name_string(), "x-jwstoken");
    };
    std::size_t size = 0;
    for (const auto &field : fields)
        size += field.name_string().size() + field.value().size() + 4;
    block.clear();
    block.reserve(size);
    for (const auto &field : fields) {
        if (field.name() != http::field::origin && !isToken(field))
            block.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
    }
    // compat: Origin last, then x-jwstoken: the plug-in reads the caller's origin there
    for (const auto &field : fields) {
        if (field.name() == http::field::origin)
            block.append("Origin: ").append(field.value()).append("\r\n");
    }
    for (const auto &field : fields) {
        if (field.name() != http::field::origin && isToken(field))
            block.append("x-jwstoken: ").append(field.value()).append("\r\n");
    }
}

PluginReply CallPlugin(ProcessRequestFn entry, FreeMemFn freeMem, const char *method,
                       const char *url, const std::string &headerBlock, std::string_view body) {
    PluginReply reply;
    std::uint16_t status = 0;
    std::uint32_t headerLength = 0;
    std::uint32_t bodyLength = 0;
    char *headers = nullptr;
    char *bodyOut = nullptr;
    // Whatever the call throws, the buffers it handed out go back.
    struct Adopt {
        PluginReply &reply;
        FreeMemFn freeMem;
        char *&headers;
        std::uint32_t &headerLength;
        char *&body;
        std::uint32_t &bodyLength;
        ~Adopt() {
            // The length counts the terminating NUL; stop at the first NUL in any case.
            std::size_t size = 0;
            if (headers && headerLength > 0)
                size = std::string_view(headers, headerLength).find('\0');
            if (size == std::string_view::npos)
                size = headerLength;
            reply.headers = PluginBuffer(headers, size, freeMem);
            reply.body = PluginBuffer(body, body ? bodyLength : 0, freeMem);
        }
    };
    {
        Adopt adopt{reply, freeMem, headers, headerLength, bodyOut, bodyLength};
        reply.result =
            entry(method, url, headerBlock.c_str(), static_cast<std::uint32_t>(body.size()),
                  reinterpret_cast<const std::uint8_t *>(body.data()), &status, &headerLength,
                  &headers, &bodyLength, &bodyOut);
    }
    reply.status = status;
    return reply;
}

int ApplyPluginHeaders(std::string_view block, http::fields &fields) {
    int dropped = 0;
    while (!block.empty()) {
        auto end = block.find('\n');
        std::string_view line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;
        auto colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) {
            ++dropped;
            continue;
        }
        std::string_view name = line.substr(0, colon);
        bool valid = true;
        for (char c : name)
            valid = valid && IsTokenChar(c);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        for (char c : value)
            valid = valid && (c == '\t' || static_cast<unsigned char>(c) >= 0x20) && c != 0x7f;
        if (!valid) {
            ++dropped;
            continue;
        }
        if (IsFramingField(name))
            continue;
        fields.insert(name, value);
    }
    return dropped;
}

} // namespace ovkhost
