/*
 * Decodes Base32 text by shifting five bits per symbol into an accumulator and emitting a byte
 * whenever eight have gathered.
 */
#include "sim/base32.h"

namespace tpxsim {
namespace {

int Base32Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a';
    if (c >= '2' && c <= '7')
        return c - '2' + 26;
    return -1;
}

} // namespace

std::optional<SecretBytes> DecodeBase32(std::string_view text) {
    SecretBytes out;
    uint32_t buffer = 0;
    unsigned bits = 0;
    std::size_t symbols = 0;
    bool padding = false;
    for (char c : text) {
        if (c == ' ' || c == '-' || c == '\t')
            continue;
        if (c == '=') {
            // Once a '=' is seen any further symbol is refused, while blanks, hyphens and more '='
            // may still follow.
            padding = true;
            continue;
        }
        int value = Base32Value(c);
        if (value < 0 || padding)
            return std::nullopt;
        buffer = (buffer << 5) | static_cast<uint32_t>(value);
        bits += 5;
        ++symbols;
        // "MY" is 12 and 24: the buffer holds 408 in 10 bits, 408 >> 2 gives 102 ('f') and two
        // bits stay.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(buffer >> bits));
            buffer &= (1u << bits) - 1;
        }
    }
    buffer = 0;
    // 1, 3 and 6 symbols of a final group carry no whole byte: no encoder writes them.
    switch (symbols % 8) {
    case 1:
    case 3:
    case 6:
        return std::nullopt;
    default:
        return out;
    }
}

} // namespace tpxsim
