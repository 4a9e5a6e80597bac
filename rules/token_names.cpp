#include "rules/token_names.h"

namespace ovk::rules {
namespace {

// One path component, never "." or "..". A NUL would cut the text short of what was
// checked.
bool IsSingleComponent(const std::string &text) {
    if (text == "." || text == "..")
        return false;
    return text.find_first_of(std::string("\\/:\0", 4)) == std::string::npos;
}

} // namespace

bool IsTokenFileName(const std::string &name) {
    return !name.empty() && IsSingleComponent(name);
}

bool IsTokenDomain(const std::string &domain) {
    return domain.size() <= kMaxTokenDomainChars && IsSingleComponent(domain);
}

} // namespace ovk::rules
