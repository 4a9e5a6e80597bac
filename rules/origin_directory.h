// Where an origin's tokens live: the name of its directory below the token directory, and
// back. The plug-in files a page's tokens under the name, the token store keeps pages off
// other origins' directories by it, and ovkctl shows the origin a directory belongs to.
#ifndef OVK_RULES_ORIGIN_DIRECTORY_H
#define OVK_RULES_ORIGIN_DIRECTORY_H

#include <optional>
#include <string>
#include <string_view>

namespace ovk::rules {

// The directory name of an origin, one name per origin text: "http://" and "https://"
// become "http_" and "https_" and every ':' after them '_'; any other byte outside
// A-Z a-z 0-9 . - [ ] is written %XX (upper-case hex), ':' included in a text of any
// other form, so a '_' only ever stands for the scheme's "://" or a ':'.
// "https://bank.example" -> "https_bank.example", "http://[::1]:8080" -> "http_[__1]_8080",
// "http://a_1" -> "http_a%5F1", "null" -> "null".
std::string OriginDirectoryName(std::string_view origin);

// The origin whose directory name directory is, when it is one's: only a name that
// OriginDirectoryName makes of that origin; nothing for other names (an alternate
// domain's).
std::optional<std::string> OriginOfDirectory(std::string_view directory);

// Whether text may be taken for an origin's directory: it begins as an http(s) origin's
// name does, or is the opaque origin's, in any letter case (so that no spelling of one
// passes on a file system that ignores case).
bool LooksLikeOriginDirectory(std::string_view text);

} // namespace ovk::rules

#endif
