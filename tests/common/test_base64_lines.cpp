// The one-line Base64 form: libb64's text with every line feed taken out. The line
// feeds are removed run by run, so lengths on and around the 72-character line edge,
// and texts with many lines, must come out as the plain filter gives them.
#include "common/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <b64/cencode.h>
}

namespace {

std::string LibB64(const std::vector<uint8_t> &bytes) {
    std::string out(bytes.size() * 2 + 8, '\0');
    base64_encodestate state;
    base64_init_encodestate(&state);
    int n = base64_encode_block(reinterpret_cast<const char *>(bytes.data()),
                                static_cast<int>(bytes.size()), out.data(), &state);
    n += base64_encode_blockend(out.data() + n, &state);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string WithoutLineFeeds(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    return text;
}

std::vector<uint8_t> Bytes(std::size_t n) {
    std::vector<uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    return bytes;
}

TEST(Base64Lines, EncodingHasNoLineFeedAtAnyLength) {
    // 54 bytes fill one 72-character line exactly.
    for (std::size_t n : {0, 1, 2, 3, 53, 54, 55, 107, 108, 109, 1024, 4096, 65535}) {
        std::vector<uint8_t> bytes = Bytes(n);
        std::string line = ovk::EncodeBase64Line(bytes.data(), bytes.size());
        EXPECT_EQ(line, WithoutLineFeeds(LibB64(bytes))) << n << " bytes";
        EXPECT_EQ(line.find('\n'), std::string::npos) << n << " bytes";
    }
}

TEST(Base64Lines, StripLineFeedsKeepsEverythingElse) {
    const std::string cases[] = {
        "",      "\n",    "\n\n\n",    "abc",
        "\nabc", "abc\n", "a\nb\n\nc", std::string(1000, 'x') + "\n" + std::string(5, 'y')};
    for (const std::string &text : cases)
        EXPECT_EQ(ovk::StripLineFeeds(text), WithoutLineFeeds(text)) << text.size() << " bytes";
}

} // namespace
