// A stand-in plug-in for the host's own tests: records every call it gets, one JSON
// object a line, in the file named by FAKEPLUG_RECORD, and answers by fixed rules so
// the tests can see exactly what the host passed and did with the answers.
//
// Built three ways: complete; FAKEPLUG_CORE_ONLY (no AuthenticateToken, no WAMP
// exports); FAKEPLUG_NO_PROCESS_REQUEST (a required export missing).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "ovkplug.h"

namespace {

// Stored by Initialize and handed back as the first argument of every SendWampMessage call, so no
// WAMP message can be sent before Initialize has run.
uint64_t g_host = 0;
// Set by WampConnectionInitialize and compared in WampMessageReceive, which acts only on messages
// for this connection; a later connection replaces an earlier one.
std::atomic<uint64_t> g_connection{0};
HostServices g_services{};
// Buffers made by Copy minus non-null buffers given to FreeMem. Finalize records it, so 0 there
// means the host returned as many as it got.
std::atomic<long> g_outstanding{0};
std::mutex g_threadsMutex;
// Workers started by fake.late and fake.thread, guarded by g_threadsMutex. They are kept rather
// than detached so that Finalize can wait for them.
std::vector<std::thread> g_threads;

std::string Escape(const char *data, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        // Without the unsigned cast, a byte such as 0xC3 could be negative where char is signed,
        // and %04x would print it sign-extended.
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string Str(const std::string &text) {
    return "\"" + Escape(text.data(), text.size()) + "\"";
}

// Does nothing when FAKEPLUG_RECORD is unset or the file can't be opened. The newline is joined on
// first so that a record goes out in one write, and O_APPEND puts each write at the end of the
// file even when several threads have it open.
void Record(const std::string &json) {
    const char *path = std::getenv("FAKEPLUG_RECORD");
    if (!path)
        return;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0)
        return;
    std::string line = json + "\n";
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
}

// Allocates with malloc to match the free in FreeMem. The spare byte means that even an empty,
// unterminated text asks for one byte, not zero. With terminate false the buffer has no NUL, so
// the reader must go by the length passed along with it.
char *Copy(const std::string &text, bool terminate) {
    char *buffer = static_cast<char *>(std::malloc(text.size() + (terminate ? 1 : 0) + 1));
    std::memcpy(buffer, text.data(), text.size());
    if (terminate)
        buffer[text.size()] = '\0';
    ++g_outstanding;
    return buffer;
}

// The number after key= in the query of url, or fallback.
long QueryNumber(const std::string &url, const char *key, long fallback) {
    std::string needle = std::string(key) + "=";
    auto at = url.find(needle);
    if (at == std::string::npos)
        return fallback;
    // Parsing stops at the first character that isn't part of the number: ms=250&size=10 gives
    // 250. A key with nothing after it gives 0, not the fallback.
    return std::strtol(url.c_str() + at + needle.size(), nullptr, 10);
}

// Shared body of ProcessRequest and AuthenticateToken, told apart by entry. It records the call
// first, then picks the answer by the first matching rule, so the order of the URL tests matters:
// a URL with both /echo and /slow is echoed. Both buffers belong to the caller until it passes
// them to FreeMem.
bool Answer(const char *method, const char *url, const char *headers, uint32_t bodyLength,
            const uint8_t *body, uint16_t *status, uint32_t *headerLength, char **headerBlock,
            uint32_t *responseLength, char **responseBody, const char *entry) {
    std::string u = url ? url : "";
    std::string h = headers ? headers : "";
    // A null body becomes an empty string whatever bodyLength says, while the record still shows
    // the bodyLength the host passed.
    std::string b(reinterpret_cast<const char *>(body), body ? bodyLength : 0);
    Record(std::string("{\"fn\":\"") + entry + "\",\"method\":" + Str(method ? method : "") +
           ",\"url\":" + Str(u) + ",\"headers\":" + Str(h) + ",\"body_len\":" +
           std::to_string(bodyLength) + ",\"body_head\":" + Str(b.substr(0, 64)) + "}");
    std::string responseHeaders = "content-Type: text/json\r\nAccess-Control-Allow-Origin: *\r\n"
                                  "Access-Control-Allow-Headers: api-key, accept, x-jwstoken\r\n";
    std::string responseText;
    uint16_t code = 200;
    // Tested before method and URL, so this entry gives the same token for any request.
    if (std::strcmp(entry, "AuthenticateToken") == 0) {
        responseText = "{\"accessToken\":\"fake\"}";
    } else if (std::strcmp(method, "OPTIONS") == 0) {
        code = 200;
    } else if (u.find("/echo") != std::string::npos) {
        // These extra lines test the host's header handling: one has no colon, and the
        // Content-Length doesn't match the body built below.
        responseHeaders += "X-Fake: echo\r\nbad line without colon\r\nContent-Length: 99999\r\n";
        responseText = "{\"url\":" + Str(u) + ",\"body_len\":" + std::to_string(bodyLength) + "}";
    } else if (u.find("/slow") != std::string::npos) {
        // Sleeps on the calling thread, so the host's call is held for the whole time.
        // /slow?ms=250&size=10 waits 250 ms and returns ten x characters.
        std::this_thread::sleep_for(std::chrono::milliseconds(QueryNumber(u, "ms", 100)));
        responseText.assign(static_cast<size_t>(QueryNumber(u, "size", 65536)), 'x');
    } else if (u.find("/tpxdata?") != std::string::npos) {
        // NFC events as the real plug-in answers them; fail=1 refuses the parameters.
        long api = QueryNumber(u, "API", 0);
        // Checked before the API number, so fail=1 wins for any API value. The refusal shows only
        // in the JSON; the status stays 200.
        if (u.find("fail=1") != std::string::npos)
            responseText = "{\"fnRetCode\":\"13\",\"pluginRetCode\":\"12\",\"success\":\"true\"}";
        else if (api == 21)
            responseText = "{\"fnRetCode\":\"0\",\"nfcSessionId\":\"1\",\"pluginRetCode\":\"0\","
                           "\"success\":\"true\"}";
        else if (api == 22)
            responseText = "{\"fnRetCode\":\"0\",\"pluginRetCode\":\"0\",\"success\":\"true\"}";
        else
            responseText = "{\"pluginRetCode\":\"23\",\"success\":\"true\"}";
    } else if (u.find("/status") != std::string::npos) {
        // /status?code=404 sets status 404 and so makes the function return false, still with a
        // header block and a body.
        code = static_cast<uint16_t>(QueryNumber(u, "code", 200));
        responseText = "status";
    } else {
        code = 400;
        responseText = "{\"msg\":\"Unknown Request\",\"success\":\"false\"}";
    }
    *status = code;
    *headerBlock = Copy(responseHeaders, true);
    *headerLength = static_cast<uint32_t>(responseHeaders.size() + 1);
    // For an empty answer, such as the one to OPTIONS, the body pointer and length are not
    // written, so the caller must have set them beforehand.
    if (!responseText.empty()) {
        *responseBody = Copy(responseText, false);
        *responseLength = static_cast<uint32_t>(responseText.size());
    }
    return code == 200;
}

// Holds the mutex while joining. That can't deadlock with the workers, because they only sleep and
// send and don't take this mutex. Clearing comes after the joins, since destroying a joinable
// std::thread ends the process.
void JoinThreads() {
    std::lock_guard<std::mutex> lock(g_threadsMutex);
    for (auto &t : g_threads)
        t.join();
    g_threads.clear();
}

// An empty indentation makes JsonCpp write everything on one line. Only the WAMP code calls this,
// hence maybe_unused for the core-only build.
[[maybe_unused]] std::string Compact(const Json::Value &value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Returns the host's own answer, which fake.events counts and fake.unknown reports back.
[[maybe_unused]] bool Send(uint64_t connection, const std::string &text) {
    return g_services.SendWampMessage(g_host, connection, static_cast<uint32_t>(text.size()),
                                      text.c_str());
}

} // namespace

extern "C" {

OVKPLUG_EXPORT bool Initialize(uint64_t host, const HostServices *services) {
    g_host = host;
    // Copied by value, so later sends from any thread don't depend on how long the host keeps its
    // table.
    g_services = *services;
    bool route = services->RegisterRoute(host, "security/ovk");
    services->RegisterNamedRoute(host, "security/ovk", "security/ovk");
    bool fail = std::getenv("FAKEPLUG_INIT_FAIL") != nullptr;
    Record("{\"fn\":\"Initialize\",\"route_ok\":" + std::string(route ? "true" : "false") +
           ",\"host_nonzero\":" + (host ? "true" : "false") + ",\"reserved_null\":" +
           (services->reserved1 || services->reserved2 || services->reserved3 || services->reserved6
                ? "false"
                : "true") +
           "}");
    // Initialize goes on once this file exists, so a test can signal the host while the
    // plug-in is still being loaded.
    if (const char *gate = std::getenv("FAKEPLUG_INIT_WAIT")) {
        // Up to 1000 tries 10 ms apart, about ten seconds; after that Initialize goes on even if
        // the file never appeared. The record above is already written by then.
        for (int tries = 0; tries < 1000 && ::access(gate, F_OK) != 0; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Setting FAKEPLUG_INIT_FAIL to any value, even an empty one, makes this false, but the routes
    // have been registered and the call recorded all the same.
    return !fail;
}

// Joins first, so no worker is still sending through the host once this returns. A pending
// fake.late therefore delays it by whatever is left of its wait.
OVKPLUG_EXPORT void Finalize(void) {
    JoinThreads();
    Record("{\"fn\":\"Finalize\",\"outstanding\":" + std::to_string(g_outstanding.load()) + "}");
}

#ifndef FAKEPLUG_NO_PROCESS_REQUEST
OVKPLUG_EXPORT bool ProcessRequest(const char *method, const char *url, const char *headers,
                                   uint32_t bodyLength, const uint8_t *body, uint16_t *status,
                                   uint32_t *headerLength, char **headerBlock,
                                   uint32_t *responseLength, char **responseBody) {
    return Answer(method, url, headers, bodyLength, body, status, headerLength, headerBlock,
                  responseLength, responseBody, "ProcessRequest");
}
#endif

// Null is accepted and not counted. Anything else must come from Copy, as it goes straight to
// free.
OVKPLUG_EXPORT bool FreeMem(void *buffer) {
    if (buffer) {
        --g_outstanding;
        std::free(buffer);
    }
    return true;
}

#ifndef FAKEPLUG_CORE_ONLY
OVKPLUG_EXPORT bool AuthenticateToken(const char *method, const char *url, const char *headers,
                                      uint32_t bodyLength, const uint8_t *body, uint16_t *status,
                                      uint32_t *headerLength, char **headerBlock,
                                      uint32_t *responseLength, char **responseBody) {
    return Answer(method, url, headers, bodyLength, body, status, headerLength, headerBlock,
                  responseLength, responseBody, "AuthenticateToken");
}

OVKPLUG_EXPORT bool WampConnectionInitialize(uint64_t connection, bool, uint64_t) {
    g_connection = connection;
    Record("{\"fn\":\"WampConnectionInitialize\",\"connection\":\"" + std::to_string(connection) +
           "\"}");
    return true;
}

OVKPLUG_EXPORT void WampConnectionFinalize(uint64_t connection) {
    Record("{\"fn\":\"WampConnectionFinalize\",\"connection\":\"" + std::to_string(connection) +
           "\"}");
}

// A WAMP peer as small as the real plug-in's side: SUBSCRIBE and UNSUBSCRIBE are answered
// and recorded, and CALLs of these procedures do what the tests need:
//   fake.echo            RESULT with the call's Arguments and ArgumentsKw
//   fake.silent          never answered
//   fake.late [ms]       answered from another thread after ms
//   fake.error           ERROR "fake.error.refused" with Arguments ["no"]
//   fake.events [n, s]   n EVENTs of s bytes each, sent from inside the call, then RESULT
//                        [accepted]
//   fake.thread [n]      n EVENTs sent from another thread; RESULT at once
//   fake.unknown         RESULT [what sending to connection 0, what to another connection
//                        answered]
// Any other procedure gets ERROR "error.unknown_request".
OVKPLUG_EXPORT void WampMessageReceive(uint64_t connection, uint32_t length, const char *message) {
    std::string text(message, length);
    Record("{\"fn\":\"WampMessageReceive\",\"connection\":\"" + std::to_string(connection) +
           "\",\"length\":" + std::to_string(length) + ",\"message\":" + Str(text.substr(0, 200)) +
           "}");
    // The check follows the record, so a message for another connection is still visible to the
    // test although it gets no reply.
    if (connection != g_connection)
        return;
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // The tests run left to right: the array and size checks must pass before elements are read.
    // Anything malformed is dropped without an answer.
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isArray() ||
        root.size() < 2 || !root[0].isInt())
        return;
    int type = root[0].asInt();
    std::string id = root[1].isIntegral() ? std::to_string(root[1].asUInt64()) : "0";
    // SUBSCRIBE is answered with SUBSCRIBED. Every topic gets the same subscription id, the one
    // the EVENT messages below carry.
    if (type == 32) {
        Record("{\"fn\":\"subscribed\",\"value\":true}");
        Send(connection, "[33," + id + ",7814135367]");
        return;
    }
    if (type == 34) {
        Record("{\"fn\":\"subscribed\",\"value\":false}");
        Send(connection, "[35," + id + "]");
        return;
    }
    // A CALL is [48, request, options, procedure, arguments, keyword arguments], the last two
    // optional, so at least four elements are needed.
    if (type != 48 || root.size() < 4 || !root[3].isString())
        return;
    std::string procedure = root[3].asString();
    Json::Value args = root.size() > 4 ? root[4] : Json::Value(Json::arrayValue);
    // Reads a positional argument; a missing one, or one that isn't a whole number, such as "5" in
    // quotes, gives the fallback.
    auto number = [&](Json::ArrayIndex i, long fallback) {
        return args.isArray() && args.size() > i && args[i].isIntegral()
                   ? static_cast<long>(args[i].asInt64())
                   : fallback;
    };
    if (procedure == "fake.echo") {
        // [48,7,{},"fake.echo",[1,2]] is answered with [50,7,{},[1,2]]. Keyword arguments are
        // added only if the call had them.
        std::string reply = "[50," + id + ",{}," + Compact(args);
        if (root.size() > 5)
            reply += "," + Compact(root[5]);
        Send(connection, reply + "]");
    } else if (procedure == "fake.silent") {
    } else if (procedure == "fake.late") {
        long ms = number(0, 100);
        std::lock_guard<std::mutex> lock(g_threadsMutex);
        // Captures by value, because the worker outlives this call and its locals.
        g_threads.emplace_back([connection, id, ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            Send(connection, "[50," + id + ",{},[\"late\"]]");
        });
    } else if (procedure == "fake.error") {
        Send(connection, "[8,48," + id + ",{},\"fake.error.refused\",[\"no\"]]");
    } else if (procedure == "fake.events") {
        long count = number(0, 1);
        long size = number(1, 0);
        int accepted = 0;
        for (long i = 0; i < count; ++i) {
            // [36,7814135367,1,{},["e",i,"xxx..."]] padded to exactly size bytes
            std::string head = "[36,7814135367,1,{},[\"e\"," + std::to_string(i) + ",\"";
            std::string item = head;
            // The closing "]] takes three bytes. For i = 0 the head is 28 bytes, so size 100 adds
            // 69 x characters: 28 + 69 + 3 = 100. At 31 or less nothing is added and the message
            // is 31 bytes. The cast keeps the comparison signed, so a negative size also means no
            // padding.
            if (size > static_cast<long>(head.size() + 3))
                item.append(static_cast<size_t>(size) - head.size() - 3, 'x');
            item += "\"]]";
            // A refused send doesn't end the loop; the count tells how many of the n events the
            // host took.
            if (Send(connection, item))
                ++accepted;
        }
        Record("{\"fn\":\"events\",\"accepted\":" + std::to_string(accepted) + "}");
        Send(connection, "[50," + id + ",{},[" + std::to_string(accepted) + "]]");
    } else if (procedure == "fake.thread") {
        long count = number(0, 1);
        {
            // The inner block releases the mutex before the RESULT is sent. The worker's 20 ms
            // pause gives that RESULT time to go out ahead of the first event, though nothing
            // enforces the order.
            std::lock_guard<std::mutex> lock(g_threadsMutex);
            g_threads.emplace_back([connection, count] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                for (long i = 0; i < count; ++i)
                    Send(connection, "[36,7814135367,1,{},[\"t\"," + std::to_string(i) + "]]");
            });
        }
        Send(connection, "[50," + id + ",{},[\"started\"]]");
    } else if (procedure == "fake.unknown") {
        // Both answers are kept and returned on the real connection, so if the host refuses both
        // the caller gets [false,false].
        bool zero = Send(0, "[36,7814135367,1,{},[\"x\"]]");
        bool other = Send(connection + 1, "[36,7814135367,1,{},[\"x\"]]");
        Send(connection, "[50," + id + ",{},[" + (zero ? "true" : "false") + "," +
                             (other ? "true" : "false") + "]]");
    } else {
        Send(connection, "[8,48," + id + ",{},\"error.unknown_request\"]");
    }
}
#endif

} // extern "C"
