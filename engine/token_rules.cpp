#include "engine/token_rules.h"

#include "engine/token_store.h"
#include "platform/settings.h"
#include "rules/origin_directory.h"

#include <cinttypes>
#include <cstdio>
#include <regex>
#include <stdexcept>

namespace ovk {
namespace token_rules {
namespace {

void CheckAlternateDomain(const std::string &alternate) {
    static const std::regex pattern("[A-Za-z0-9_.-]+");
    if (alternate.size() > kMaxTokenDomainChars || !std::regex_match(alternate, pattern))
        Fail(kTokenBadName);
    // Another origin's directory is where that origin's pages load their tokens from: a
    // copy filed there would hand them a token of someone else's choosing.
    if (rules::LooksLikeOriginDirectory(alternate))
        Fail(kTokenBadName);
    CheckDomain(alternate);
}

} // namespace

[[noreturn]] void Fail(uint32_t code) {
    throw TokenStoreError(code);
}
[[noreturn]] void CannotCreateDirectory() {
    throw std::runtime_error(kCreateDirectoryFailed);
}

void CheckFileName(const std::string &name) {
    if (!IsTokenFileName(name))
        Fail(kTokenBadName);
}

void CheckDomain(const std::string &domain) {
    if (!IsTokenDomain(domain))
        Fail(kTokenBadName);
}

std::vector<std::string> CopyDirectories(const char *domain, const char *alternate,
                                         const std::string &name) {
    std::vector<std::string> copies;
    CheckFileName(name);
    if (!domain) {
        copies.emplace_back();
    } else {
        copies.emplace_back(domain);
        CheckDomain(copies.back());
        if (alternate) {
            copies.emplace_back(alternate);
            CheckAlternateDomain(copies.back());
        }
    }
    return copies;
}

} // namespace token_rules

using namespace token_rules;

TokenStoreError::TokenStoreError(uint32_t code) : m_code(code) {
    std::snprintf(m_text, sizeof m_text, "token store error %" PRIu32, code);
}

std::string TokenDirectory() {
    return platform::ReadInstallDirSetting() + kTokenDirName;
}

const char *OriginDomain(const char *origin) {
    if (!origin)
        return nullptr;
    const std::string text(origin);
    if (text.empty())
        Fail(kTokenBadName);
    CheckDomain(text);
    return origin;
}

} // namespace ovk
