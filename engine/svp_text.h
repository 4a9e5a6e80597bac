// Cleaning of the SVP message text a page sends.
#ifndef OVK_ENGINE_SVP_TEXT_H
#define OVK_ENGINE_SVP_TEXT_H

#include <string>

namespace ovk {

// Removes every backslash directly followed by "n". The body reader keeps JSON
// escapes as written, so a line break in the page's Base64 text arrives as these two
// characters; the decoder would skip the backslash but read the "n" as data. Real
// line feeds and every other escape stay.
std::string StripEscapedNewlines(const std::string &text);

} // namespace ovk

#endif
