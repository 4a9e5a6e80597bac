// The log's form of outside texts: control bytes, DEL and the backslash as \xNN,
// everything else as it came, nothing allocated.
#include "common/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ovk::LogText;

TEST(LogText, ControlBytesAndTheBackslashAreWrittenAsHex) {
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
        // Bytes above 0x7f (UTF-8 included) are no control bytes here.
        {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},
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
