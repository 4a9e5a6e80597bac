// What an origin text is: the form browsers send, which the host's allow-list holds and
// ovkctl writes into it.
#ifndef OVK_RULES_ORIGIN_SYNTAX_H
#define OVK_RULES_ORIGIN_SYNTAX_H

#include <string>
#include <string_view>

namespace ovk::rules {

// True for "*" and for an origin as browsers send it: scheme "://" host [":" port],
// lower case, no path. Otherwise sets why.
bool IsValidOriginText(std::string_view origin, std::string &why);

// text with A-Z made a-z; origins compare in that form.
std::string AsciiLower(std::string_view text);

} // namespace ovk::rules

#endif
