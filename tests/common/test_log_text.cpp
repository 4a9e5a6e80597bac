// The log's form of outside texts: control bytes, DEL and the backslash as \xNN,
// everything else as it came, nothing allocated.
#include "common/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ovk::LogText;

TEST(LogText, ControlBytesHighBytesAndTheBackslashAreWrittenAsHex) {
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"plain name 0123", "plain name 0123"},
        {"a\nb", "a\\x0ab"},
        {"\r\n[1] [TpxReq] forged\n", "\\x0d\\x0a[1] [TpxReq] forged\\x0a"},
        {"\x1b[2J", "\\x1b[2J"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x01\x1f \x7f~", "\\x01\\x1f \\x7f~"},
        // The escape's own form cannot be sent in plain text to pass for one.
        {"\\x0a", "\\x5cx0a"},
        // Bytes from 0x80 up are escaped too: the C1 controls (0x9b is CSI) alone or in
        // their UTF-8 form, and so every other such byte.
        {"caf\xc3\xa9 \x80\xff", "caf\\xc3\\xa9 \\x80\\xff"},
        {"\x9b"
         "31m \xc2\x9b"
         "31m",
         "\\x9b31m \\xc2\\x9b31m"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(LogText(c.in).c_str(), c.out) << c.out;
        if (c.in.find('\0') == std::string::npos) {
            EXPECT_EQ(LogText(c.in.c_str()).c_str(), c.out) << c.out;
        }
    }
}

TEST(LogText, NullIsEmptyAndAPlainTextIsNotCopied) {
    EXPECT_STREQ(LogText(static_cast<const char *>(nullptr)).c_str(), "");
    const std::string plain = "no escapes";
    EXPECT_EQ(LogText(plain).c_str(), plain.c_str());
}

TEST(LogText, TextBeyondALineIsCutWhereTheLineEnds) {
    // Each control byte takes four characters: the escaped form stops short of the
    // line's length, on a whole escape.
    const std::string controls(ovk::kDebugLineBytes, '\n');
    const std::string escaped = LogText(controls).c_str();
    EXPECT_EQ(escaped.size(), ovk::kDebugLineBytes - 4);
    EXPECT_EQ(escaped.substr(escaped.size() - 4), "\\x0a");
    // A plain text is left whole, as it would be written without the helper.
    const std::string plain(3 * ovk::kDebugLineBytes, 'p');
    EXPECT_EQ(std::string(LogText(plain).c_str()), plain);
}

} // namespace
