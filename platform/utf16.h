// UTF-8 <-> UTF-16 for the engine's wide-text package path.
#ifndef OVK_PLATFORM_UTF16_H
#define OVK_PLATFORM_UTF16_H

#include <string>

namespace ovk::platform {

// Invalid UTF-8 sequences become U+FFFD, so any byte text converts.
std::u16string Utf8ToUtf16(const std::string &text);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(const std::u16string &text);

} // namespace ovk::platform

#endif
