#include "rules/engine_version.h"

namespace ovk::rules {

std::optional<unsigned> GenerationOfVersionText(const std::string &version) {
    if (version.empty() || version.size() > 6 ||
        version.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return static_cast<unsigned>(GenerationOf(static_cast<uint32_t>(std::stoul(version))));
}

} // namespace ovk::rules
