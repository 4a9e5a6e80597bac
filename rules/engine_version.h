// The engine's generation: the low byte of its version. The plug-in reads it at the load,
// the host and ovkctl from a GetVersion answer.
#ifndef OVK_RULES_ENGINE_VERSION_H
#define OVK_RULES_ENGINE_VERSION_H

#include <cstdint>
#include <optional>
#include <string>

namespace ovk::rules {

constexpr uint32_t GenerationOf(uint32_t version) {
    return version & 0xFF;
}

// The generation of a version as a GetVersion answer writes it ("version"); nothing when
// the text does not give it: numbers of seven digits and more come in exponent form,
// which loses the low byte.
std::optional<unsigned> GenerationOfVersionText(const std::string &version);

} // namespace ovk::rules

#endif
