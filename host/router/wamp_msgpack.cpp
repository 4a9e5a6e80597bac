#include "host/router/wamp_msgpack.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

extern "C" {
#include <b64/cdecode.h>
#include <b64/cencode.h>
}

#include "host/base/host_limits.h"
#include "host/router/wamp_router.h"

namespace ovkhost {
namespace {

using Json = nlohmann::json;

std::string TooLong() {
    return "its JSON form is longer than " + std::to_string(kWampMessageLimit) +
           " bytes, the most one WAMP message may be";
}

// The JSON form's binary string: a NUL, then standard Base64 on one line.
constexpr char kBinaryMark = '\0';

std::string Base64Line(const std::uint8_t *data, std::size_t size) {
    std::string out((size + 2) / 3 * 4 + size / 54 + 8, '\0');
    base64_encodestate state;
    base64_init_encodestate(&state);
    int n = base64_encode_block(reinterpret_cast<const char *>(data), static_cast<int>(size),
                                out.data(), &state);
    n += base64_encode_blockend(out.data() + n, &state);
    out.resize(static_cast<std::size_t>(n));
    // libb64 breaks its lines every 72 characters and ends with one.
    out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
    return out;
}

// The bytes of a Base64 text exactly as Base64Line writes them; nullopt for any other text,
// which then stays a string: decoding skips stray characters and would lose them.
std::optional<std::vector<std::uint8_t>> ExactBase64(std::string_view text) {
    if (text.size() % 4 != 0 || text.size() > static_cast<std::size_t>(INT_MAX / 2))
        return std::nullopt;
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
    base64_decodestate state;
    base64_init_decodestate(&state);
    int n = text.empty() ? 0
                         : base64_decode_block(text.data(), static_cast<int>(text.size()),
                                               reinterpret_cast<char *>(bytes.data()), &state);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (Base64Line(bytes.data(), bytes.size()) != text)
        return std::nullopt;
    return bytes;
}

// Builds the message as a JSON value while MessagePack is read, refusing at the first
// thing the JSON form cannot carry. Nothing is reserved for the counts the input declares,
// and the JSON text's length is counted as the reader goes (at least what each element
// takes there): a nil is one byte of MessagePack but five of JSON, so the message's own
// size would let through a tree far larger than any JSON message the host takes.
class MsgpackReader final : public nlohmann::json_sax<Json> {
public:
    std::optional<Json> root;
    std::string why;

    bool null() override { return Count(4) && Put(Json(nullptr)); }
    bool boolean(bool value) override { return Count(value ? 4 : 5) && Put(Json(value)); }
    bool number_integer(number_integer_t value) override {
        if (value < -static_cast<std::int64_t>(kMaxWampId) ||
            value > static_cast<std::int64_t>(kMaxWampId))
            return Refuse("an integer lies beyond 2^53, which JSON readers cannot hold exactly");
        return Count(std::to_string(value).size()) && Put(Json(value));
    }
    bool number_unsigned(number_unsigned_t value) override {
        if (value > kMaxWampId)
            return Refuse("an integer lies beyond 2^53, which JSON readers cannot hold exactly");
        return Count(std::to_string(value).size()) && Put(Json(value));
    }
    bool number_float(number_float_t value, const string_t &) override {
        if (!std::isfinite(value))
            return Refuse("a float is not finite, which JSON cannot carry");
        return Count(3) && Put(Json(value)); // "0.5" is the shortest
    }
    bool string(string_t &value) override {
        if (!value.empty() && value.front() == kBinaryMark)
            return Refuse("a string begins with NUL, which marks binary in JSON");
        return Count(value.size() + 2) && Put(Json(std::move(value)));
    }
    bool binary(binary_t &value) override {
        if (value.has_subtype())
            return Refuse("an extension type, which WAMP does not carry");
        // The NUL mark as its six-character escape and the Base64 text, quoted.
        return Count(8 + (value.size() + 2) / 3 * 4) &&
               Put(Json(kBinaryMark + Base64Line(value.data(), value.size())));
    }
    bool start_object(std::size_t) override { return Count(2) && Open(Json::object()); }
    bool key(string_t &value) override {
        // The router's JSON reader refuses a key twice in an object; so is it here.
        if (m_open.back()->contains(value))
            return Refuse("a map holds the same key twice");
        // Quoted, its colon, and the comma before it after the first.
        if (!Count(value.size() + 3 + (m_open.back()->empty() ? 0 : 1)))
            return false;
        m_key = std::move(value);
        m_atKey = false;
        return true;
    }
    bool end_object() override { return Shut(); }
    bool start_array(std::size_t) override { return Count(2) && Open(Json::array()); }
    bool end_array() override { return Shut(); }
    bool parse_error(std::size_t, const std::string &,
                     const nlohmann::detail::exception &) override {
        if (why.empty())
            why = AtKey() ? "a map key is not a string" : "not one valid MessagePack value";
        return false;
    }

private:
    // Adds what the next value takes of the JSON text (and its comma after the first
    // element of a list); false once the text would pass kWampMessageLimit.
    bool Count(std::size_t bytes) {
        if (!m_open.empty() && m_open.back()->is_array() && !m_open.back()->empty())
            ++bytes;
        m_jsonBytes += bytes;
        if (m_jsonBytes > kWampMessageLimit)
            return Refuse(TooLong());
        return true;
    }
    // Puts a finished value where it belongs: the root, the next list element, or the
    // value of the map key just read.
    bool Put(Json value) {
        if (m_open.empty()) {
            root = std::move(value);
            return true;
        }
        Json &parent = *m_open.back();
        if (parent.is_array())
            parent.push_back(std::move(value));
        else
            parent[m_key] = std::move(value);
        m_atKey = parent.is_object();
        return true;
    }
    // A list or map: put in place empty, then filled through m_open.
    bool Open(Json container) {
        if (m_open.size() + 1 > kMaxWampMsgpackNesting)
            return Refuse("lists and maps nest deeper than " +
                          std::to_string(kMaxWampMsgpackNesting) + " levels");
        const bool object = container.is_object();
        Json *placed = nullptr;
        if (m_open.empty()) {
            root = std::move(container);
            placed = &*root;
        } else if (Json &parent = *m_open.back(); parent.is_array()) {
            parent.push_back(std::move(container));
            placed = &parent.back();
        } else {
            placed = &(parent[m_key] = std::move(container));
        }
        m_open.push_back(placed);
        m_atKey = object;
        return true;
    }
    bool Shut() {
        m_open.pop_back();
        m_atKey = !m_open.empty() && m_open.back()->is_object();
        return true;
    }
    bool Refuse(std::string text) {
        why = std::move(text);
        return false;
    }
    // The reader stands where a map expects its next key.
    bool AtKey() const { return !m_open.empty() && m_open.back()->is_object() && m_atKey; }

    // The lists and maps being filled, innermost last; a container's elements stay in
    // place while elements are added to the ones inside it.
    std::vector<Json *> m_open;
    std::string m_key;
    bool m_atKey = false;
    std::size_t m_jsonBytes = 0;
};

// Turns the JSON form's binary strings back into binary, everywhere in value.
void RestoreBinary(Json &value) {
    if (value.is_structured()) {
        for (Json &element : value)
            RestoreBinary(element);
    } else if (value.is_string()) {
        const std::string &text = value.get_ref<const std::string &>();
        if (text.empty() || text.front() != kBinaryMark)
            return;
        if (auto bytes = ExactBase64(std::string_view(text).substr(1)))
            value = Json::binary(std::move(*bytes));
    }
}

} // namespace

std::optional<std::string> WampMsgpackToJson(std::string_view bytes, std::string &why) {
    MsgpackReader reader;
    bool read = false;
    try {
        read = Json::sax_parse(bytes.begin(), bytes.end(), &reader,
                               nlohmann::json::input_format_t::msgpack, true);
    } catch (const std::exception &) {
        read = false; // nothing the reader throws is expected; refused all the same
    }
    if (!read || !reader.root) {
        why = reader.why.empty() ? "not one valid MessagePack value" : reader.why;
        return std::nullopt;
    }
    try {
        // Escapes can make the text longer than counted.
        std::string text = reader.root->dump(-1, ' ', false, Json::error_handler_t::strict);
        if (text.size() > kWampMessageLimit) {
            why = TooLong();
            return std::nullopt;
        }
        return text;
    } catch (const Json::type_error &) {
        why = "a string is not UTF-8";
        return std::nullopt;
    }
}

std::optional<std::string> WampJsonToMsgpack(std::string_view text) {
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    // A NUL in a JSON string is written \u0000: without one there is no binary to restore.
    if (text.find("\\u0000") != std::string_view::npos)
        RestoreBinary(value);
    std::string out;
    Json::to_msgpack(value, nlohmann::detail::output_adapter<char>(out));
    return out;
}

} // namespace ovkhost
