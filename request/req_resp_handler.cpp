#include "request/req_resp_handler.h"

#include "common/debug_log.h"
#include "request/query_params.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace ovk {
namespace {

bool NeedsEscape(unsigned char c) {
    return c == '"' || c == '\\' || c < 0x20;
}

// Whether any of eight bytes needs an escape: a byte below 0x20, a quote or a
// backslash. Each test is exact about whether such a byte exists.
bool WordNeedsEscape(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    const uint64_t quote = w ^ (kOnes * '"');
    const uint64_t backslash = w ^ (kOnes * '\\');
    const uint64_t below = (w - kOnes * 0x20) & ~w;
    return ((below | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighs) !=
           0;
}

// The first byte at or after p that needs an escape, or end.
const char *NextEscape(const char *p, const char *end) {
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, sizeof w);
        if (WordNeedsEscape(w))
            break;
        p += 8;
    }
    while (p < end && !NeedsEscape(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

void AppendEscaped(std::string &out, const std::string &text) {
    const char *p = text.data();
    const char *end = p + text.size();
    while (p < end) {
        // Most values (Base64 texts, numbers) need no escape at all: copy runs whole.
        const char *run = p;
        p = NextEscape(p, end);
        out.append(run, static_cast<std::size_t>(p - run));
        if (p == end)
            break;
        const unsigned char c = static_cast<unsigned char>(*p++);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default: {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        }
        }
    }
}

} // namespace

char *HeapCopy(std::string_view text, bool terminate) {
    std::size_t size = text.size() + (terminate ? 1 : 0);
    char *buffer = static_cast<char *>(std::malloc(size == 0 ? 1 : size));
    if (!buffer)
        throw std::bad_alloc();
    if (!text.empty())
        std::memcpy(buffer, text.data(), text.size());
    if (terminate)
        buffer[text.size()] = '\0';
    return buffer;
}

void ReqRespHandler::SetResponseHeaders(char **headerBlock, uint32_t *headerLength) {
    std::string block(kResponseHeaders);
    *headerBlock = HeapCopy(block, true);
    // compat: the length counts the terminating NUL (117); hosts copy that many bytes
    *headerLength = static_cast<uint32_t>(block.size() + 1);
}

std::string ReqRespHandler::MapToJson(const ParamMap &map) {
    std::size_t size = 2;
    for (const auto &[k, v] : map)
        size += k.size() + v.size() + 6;
    std::string out;
    out.reserve(size);
    out.push_back('{');
    for (const auto &[k, v] : map) {
        out.push_back('"');
        AppendEscaped(out, k);
        out += "\":\"";
        AppendEscaped(out, v);
        out += "\",";
    }
    if (out.size() > 1)
        out.pop_back();
    out.push_back('}');
    return out;
}

void ReqRespHandler::WriteResponse(ParamMap map, char **responseBody, uint32_t *responseLength) {
    // compat: every answer carries "success"; pages test it first
    if (map.find("success") == map.end())
        map["success"] = "true";
    std::string text = MapToJson(map);
    *responseBody = HeapCopy(text);
    *responseLength = static_cast<uint32_t>(text.size());
}

void ReqRespHandler::ErrorResponse(const char *message, char **responseBody,
                                   uint32_t *responseLength) {
    ParamMap map;
    map["success"] = "false";
    map["msg"] = message ? message : "";
    WriteResponse(std::move(map), responseBody, responseLength);
}

void ReqRespHandler::HealthResponse(EngineLoader load, char **responseBody,
                                    uint32_t *responseLength) {
    ParamMap map;
    map["alive"] = "true";
    map["success"] = "true";
    bool loaded = load();
    // compat: status 200 either way; pages read the load outcome from "success"
    map["success"] = loaded ? "true" : "false";
    WriteResponse(std::move(map), responseBody, responseLength);
}

bool ReqRespHandler::DataResponse(const char *url, const char *headers, const uint8_t *body,
                                  uint32_t bodyLength, bool log, DataRequestRunner run,
                                  char **responseBody, uint32_t *responseLength) {
    char origin[kOriginBytes];
    std::memset(origin, 0, sizeof origin);
    ParamMap params = ParseQueryParams(url);
    if (params.empty()) {
        DebugLog(log, "ReqResp", "ReqRespHandler::DataResponse - invalid request");
        // compat: the text pages match, answered with status 400
        ErrorResponse("Invalid Request", responseBody, responseLength);
        return false;
    }
    // No Origin header means a local program of the service's own user: no origin text.
    const bool hasOrigin = ExtractOrigin(headers, origin);
    ParamMap result = run(std::move(params), body, bodyLength, hasOrigin ? origin : nullptr);
    WriteResponse(std::move(result), responseBody, responseLength);
    return true;
}

} // namespace ovk
