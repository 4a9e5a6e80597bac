#include "common/base64.h"

#include <climits>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <b64/cdecode.h>
#include <b64/cencode.h>
}

namespace ovk {
namespace {
// libb64 takes int lengths; larger inputs are refused rather than truncated.
constexpr std::size_t kMaxBlock = static_cast<std::size_t>(INT_MAX / 2);

// libb64 ends every 72 characters, and the text, with a line feed; moving the text up
// line by line costs one copy per line instead of a test per character.
std::size_t RemoveLineFeeds(char *text, std::size_t n) {
    char *write = text;
    const char *read = text;
    const char *end = text + n;
    while (read < end) {
        const char *lf = static_cast<const char *>(std::memchr(read, '\n', end - read));
        const char *stop = lf ? lf : end;
        const std::size_t run = static_cast<std::size_t>(stop - read);
        if (write != read)
            std::memmove(write, read, run);
        write += run;
        read = lf ? lf + 1 : end;
    }
    return static_cast<std::size_t>(write - text);
}
} // namespace

std::string EncodeBase64Line(const uint8_t *data, std::size_t length) {
    if (length > kMaxBlock)
        throw std::length_error("base64 input too long");
    // 4 characters per 3 bytes, a line feed per 72 characters, the end call's output.
    std::size_t capacity = (length + 2) / 3 * 4;
    capacity += capacity / 72 + 8;
    std::string out(capacity, '\0');
    base64_encodestate state;
    base64_init_encodestate(&state);
    int n = base64_encode_block(reinterpret_cast<const char *>(data), static_cast<int>(length),
                                out.data(), &state);
    n += base64_encode_blockend(out.data() + n, &state);
    // compat: one line without line feeds, as pages and token readers expect it
    out.resize(RemoveLineFeeds(out.data(), static_cast<std::size_t>(n)));
    return out;
}

std::size_t DecodeBase64(const char *text, std::size_t length, uint8_t *out) {
    if (length == 0)
        return 0;
    if (length > kMaxBlock)
        throw std::length_error("base64 input too long");
    base64_decodestate state;
    // compat: characters outside the alphabet are skipped; decoding never fails
    base64_init_decodestate(&state);
    int n =
        base64_decode_block(text, static_cast<int>(length), reinterpret_cast<char *>(out), &state);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::string StripLineFeeds(const std::string &text) {
    std::string out = text;
    out.resize(RemoveLineFeeds(out.data(), out.size()));
    return out;
}

} // namespace ovk
