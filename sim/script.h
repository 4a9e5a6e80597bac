// A script for one entry point: the result to return and the outputs to write in
// place of the default behaviour.
#ifndef OVK_SIM_SCRIPT_H
#define OVK_SIM_SCRIPT_H

#include "sim/out_buffer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tpxsim {

// Longest "out" / "out2" a script may carry; far beyond any 16-bit length.
inline constexpr std::size_t kMaxScriptBytes = 1u << 20;

struct Script {
    int32_t rc = 0;
    std::vector<uint8_t> out;
    std::vector<uint8_t> out2;
    std::optional<uint32_t> len;
    std::optional<uint32_t> len2;
    std::optional<uint32_t> sess;
    std::optional<uint32_t> inst;
    std::optional<uint32_t> version;
};

// Reads a script text. maxLength is the largest value the entry point's lengths can
// hold. Throws std::invalid_argument naming what is wrong.
Script ParseScript(const std::string &text, uint32_t maxLength);

// Writes out/len (or out2/len2) into one output as the script says.
void ApplyScriptOutput(int32_t rc, const std::vector<uint8_t> &out,
                       const std::optional<uint32_t> &len, OutBuffer &target);

} // namespace tpxsim

#endif
