// The value of one hexadecimal digit, for the decoders of percent and \u escapes.
#ifndef OVK_COMMON_HEX_DIGIT_H
#define OVK_COMMON_HEX_DIGIT_H

namespace ovk {

// 0 to 15 for a digit of either case, -1 for any other byte.
constexpr int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace ovk

#endif
