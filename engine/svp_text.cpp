/*
 * Drops each backslash-n pair in one left-to-right pass; a backslash that ends the text has no
 * partner and stays.
 */
#include "engine/svp_text.h"

namespace ovk {

std::string StripEscapedNewlines(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

} // namespace ovk
