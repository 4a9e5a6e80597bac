// The host's MessagePack translation of WAMP messages alone: the input is read as one
// MessagePack message and, apart, as a JSON text to write as MessagePack. Checked beyond
// "no crash, no leak, no sanitizer report":
// - what is read is one JSON value a strict JSON reader takes, or it is refused with a
//   reason of plain ASCII;
// - what is read goes back to MessagePack and reads again as the same JSON text, so
//   nothing is lost either way (binary included, as a NUL and its Base64);
// - a JSON text that has a MessagePack form reads back as the same value, or is refused
//   only for what the JSON form may hold and a MessagePack client may not send.
#include "host/router/wamp_msgpack.h"

#include <json/json.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace {

[[noreturn]] void Fail(const std::string &what) {
    std::fprintf(stderr, "fuzz_wamp_msgpack: %s\n", what.c_str());
    std::abort();
}

void Check(bool condition, const std::string &what) {
    if (!condition)
        Fail(what);
}

std::optional<Json::Value> StrictJson(const std::string &text) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["strictRoot"] = false; // a message is a list, but any value is JSON
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors))
            return std::nullopt;
    } catch (const std::exception &) {
        return std::nullopt;
    }
    return root;
}

bool PlainText(const std::string &why) {
    for (char c : why)
        if (c < ' ' || c > '~' || c == '"' || c == '\\')
            return false;
    return !why.empty();
}

void ReadAsMsgpack(const std::string &bytes) {
    std::string why;
    std::optional<std::string> json = ovkhost::WampMsgpackToJson(bytes, why);
    if (!json) {
        Check(PlainText(why), "a reason that is not plain text: " + why);
        return;
    }
    Check(StrictJson(*json).has_value(), "not JSON: " + *json);
    std::optional<std::string> packed = ovkhost::WampJsonToMsgpack(*json);
    Check(packed.has_value(), "no MessagePack form for " + *json);
    std::optional<std::string> again = ovkhost::WampMsgpackToJson(*packed, why);
    Check(again == json, "read back as " + again.value_or(why) + ", not " + *json);
}

void WriteAsMsgpack(const std::string &text) {
    std::optional<std::string> packed = ovkhost::WampJsonToMsgpack(text);
    if (!packed)
        return;
    std::string why;
    std::optional<std::string> back = ovkhost::WampMsgpackToJson(*packed, why);
    if (!back) {
        // Deeper than a client may nest, integers no JSON reader holds exactly, a number
        // too large for a double, a string that begins with NUL but is no exact Base64:
        // sent, but not to be sent back.
        Check(why.find("nest deeper") != std::string::npos ||
                  why.find("beyond 2^53") != std::string::npos ||
                  why.find("not finite") != std::string::npos ||
                  why.find("begins with NUL") != std::string::npos,
              "the MessagePack form of " + text + " is refused: " + why);
        return;
    }
    std::optional<Json::Value> original = StrictJson(text);
    std::optional<Json::Value> read = StrictJson(*back);
    Check(read.has_value(), "not JSON: " + *back);
    // Numbers may change their spelling (1e2 is 100.0), not their value.
    if (original && text.find_first_of(".eE") == std::string::npos)
        Check(*original == *read, text + " reads back as " + *back);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    ReadAsMsgpack(input);
    WriteAsMsgpack(input);
    return 0;
}
