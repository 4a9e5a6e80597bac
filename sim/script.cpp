/*
 * Turns a JSON text into a Script and later applies a script's bytes and length to a caller's
 * buffer. ParseScript walks the members and passes byte strings and unsigned numbers to readers
 * that check type and range. Each violation throws std::invalid_argument, so the caller gets a
 * complete Script or none.
 */
#include "sim/script.h"

#include "sim/call_record.h"
#include "sim/engine_results.h"

#include <json/json.h>

#include <cctype>
#include <memory>
#include <stdexcept>

namespace tpxsim {
namespace {

// isUInt must be tested first: asUInt throws JsonCpp's own exception for -1 or a string, not the
// std::invalid_argument promised to callers. max itself is allowed, so with 65535 the value 65536
// is the first refused.
uint32_t ReadUnsigned(const Json::Value &value, const char *key, uint32_t max) {
    if (!value.isUInt() || value.asUInt() > max)
        throw std::invalid_argument(std::string("\"") + key + "\" must be an integer from 0 to " +
                                    std::to_string(max));
    return value.asUInt();
}

std::vector<uint8_t> ReadBytes(const Json::Value &value, const char *key) {
    if (!value.isString())
        throw std::invalid_argument(std::string("\"") + key + "\" must be a hex string");
    std::string text = value.asString();
    // Two digits make one byte, so the size is known before decoding and an oversized text is
    // never converted.
    if (text.size() / 2 > kMaxScriptBytes)
        throw std::invalid_argument(std::string("\"") + key + "\" is longer than " +
                                    std::to_string(kMaxScriptBytes) + " bytes");
    auto bytes = FromHex(text);
    if (!bytes)
        throw std::invalid_argument(std::string("\"") + key +
                                    "\" is not an even-length hex string");
    return *bytes;
}

} // namespace

Script ParseScript(const std::string &text, uint32_t maxLength) {
    Json::CharReaderBuilder builder;
    // Strict mode turns a repeated member or text after the object into a parse error, so no
    // member silently overrides another.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
        // JsonCpp ends its error text with a newline, which would break the one-line message. The
        // cast is needed because isspace is undefined for negative char values.
        while (!errors.empty() && std::isspace(static_cast<unsigned char>(errors.back())))
            errors.pop_back();
        throw std::invalid_argument("not valid JSON: " + errors);
    }
    if (!root.isObject())
        throw std::invalid_argument("a script is a JSON object");

    // Absent members keep these defaults. The optionals stay unset, which keeps a missing "len"
    // distinct from "len": 0.
    Script script;
    for (const std::string &key : root.getMemberNames()) {
        const Json::Value &value = root[key];
        // 4294967295 does not fit a signed int, so it takes the second branch and becomes -1, the
        // same result as writing -1.
        if (key == "rc") {
            // Results are 32-bit either way: accept both the signed and the unsigned form.
            if (value.isInt())
                script.rc = value.asInt();
            else if (value.isUInt())
                script.rc = static_cast<int32_t>(value.asUInt());
            else
                throw std::invalid_argument("\"rc\" must be a 32-bit integer");
        } else if (key == "out") {
            script.out = ReadBytes(value, "out");
        } else if (key == "out2") {
            script.out2 = ReadBytes(value, "out2");
        } else if (key == "len") {
            script.len = ReadUnsigned(value, "len", maxLength);
        } else if (key == "len2") {
            script.len2 = ReadUnsigned(value, "len2", maxLength);
        } else if (key == "sess") {
            script.sess = ReadUnsigned(value, "sess", UINT32_MAX);
        } else if (key == "inst") {
            script.inst = ReadUnsigned(value, "inst", UINT32_MAX);
        } else if (key == "version") {
            script.version = ReadUnsigned(value, "version", UINT32_MAX);
        } else {
            // A misspelt member would otherwise be ignored and the test would pass for
            // the wrong reason.
            throw std::invalid_argument("unknown member \"" + key + "\"");
        }
    }
    return script;
}

void ApplyScriptOutput(int32_t rc, const std::vector<uint8_t> &out,
                       const std::optional<uint32_t> &len, OutBuffer &target) {
    // An explicit len wins whatever rc is. Otherwise, with 10 bytes in out and a capacity of 4, 4
    // bytes are written; the length becomes 10, the need, for kRcBufferTooSmall and 4 for other
    // results. A NULL buffer counts as 0 written.
    std::size_t written = target.Write(out);
    if (len)
        target.SetLength(*len);
    else if (rc == kRcBufferTooSmall)
        target.SetLength(static_cast<uint32_t>(out.size()));
    else
        target.SetLength(static_cast<uint32_t>(written));
}

} // namespace tpxsim
