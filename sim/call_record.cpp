/*
 * Renders the pieces a call record is built from: hex for byte strings, UTF-8 for UTF-16 paths,
 * and JSON members for applet names, inputs and output buffers. RecordInput and RecordOutput add
 * members to the record the caller passes, and keep a NULL pointer distinguishable from an empty
 * argument.
 */
#include "sim/call_record.h"

namespace tpxsim {
namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The lead byte marks the sequence length and each following byte carries six bits: U+20AC becomes
// E2 82 AC. Surrogates are not checked here; the caller must keep them out.
void AppendUtf8(std::string &out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

std::string ToHex(const uint8_t *data, std::size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 0x0F];
    }
    return text;
}

std::optional<std::vector<uint8_t>> FromHex(const std::string &text) {
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = HexDigit(text[i]);
        int low = HexDigit(text[i + 1]);
        // One bad digit discards the whole result. The -1 must be caught before the digits are
        // packed: "a5" gives 10 << 4 | 5 = 0xA5.
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return bytes;
}

std::string Utf16ToUtf8(const char16_t *text, std::size_t maxUnits) {
    constexpr char32_t kReplacement = 0xFFFD;
    std::string out;
    std::size_t i = 0;
    while (i < maxUnits && text[i] != 0) {
        char32_t unit = text[i++];
        // i is tested against maxUnits before the second unit is read, so a pair cut by the limit
        // is not followed past it. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        if (unit >= 0xD800 && unit <= 0xDBFF && i < maxUnits && text[i] >= 0xDC00 &&
            text[i] <= 0xDFFF) {
            char32_t low = text[i++];
            AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            // Only the lone unit is consumed; the one after it is examined afresh on the next
            // pass.
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

Json::Value AppValue(const char *app) {
    return app != nullptr ? Json::Value(app) : Json::Value(Json::nullValue);
}

void RecordInput(Json::Value &record, const char *lengthKey, const char *prefix, uint16_t length,
                 const uint8_t *data) {
    record[lengthKey] = length;
    record[prefix] = data != nullptr ? ToHex(data, length) : std::string();
    record[std::string(prefix) + "_null"] = data == nullptr;
}

void RecordOutput(Json::Value &record, const char *capacityKey, const char *bufferNullKey,
                  const OutBuffer &out) {
    record[capacityKey] =
        out.LengthNull() ? Json::Value(Json::nullValue) : Json::Value(out.Capacity());
    record[std::string(capacityKey) + "_null"] = out.LengthNull();
    record[bufferNullKey] = out.BufferNull();
}

} // namespace tpxsim
