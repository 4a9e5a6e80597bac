#include "engine/token_rules.h"

#include "engine/token_store.h"
#include "platform/settings.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <strings.h>

namespace ovk {
namespace token_rules {
namespace {

// One path component, never "." or "..". A NUL would cut the text short of what was
// checked.
bool IsSingleComponent(const std::string &text) {
    if (text == "." || text == "..")
        return false;
    // compat: '\' and ':' refused on Linux too, so stored names stay valid everywhere
    return text.find_first_of(std::string("\\/:\0", 4)) == std::string::npos;
}

// Whether text is a name an origin's directory can have: an http(s) origin's, or the
// opaque origin's. Letter case is ignored, so no spelling of one passes either.
bool IsOriginDirectoryName(const std::string &text) {
    auto startsWith = [&text](const char *prefix) {
        const std::size_t n = std::strlen(prefix);
        return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
    };
    return startsWith("http_") || startsWith("https_") || strcasecmp(text.c_str(), "null") == 0;
}

void CheckAlternateDomain(const std::string &alternate) {
    static const std::regex pattern("[A-Za-z0-9_.-]+");
    if (alternate.size() > kMaxTokenDomainChars || !std::regex_match(alternate, pattern))
        Fail(kTokenBadName);
    // Another origin's directory is where that origin's pages load their tokens from: a
    // copy filed there would hand them a token of someone else's choosing.
    if (IsOriginDirectoryName(alternate))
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
    if (name.empty() || !IsSingleComponent(name))
        Fail(kTokenBadName);
}

void CheckDomain(const std::string &domain) {
    if (domain.size() > kMaxTokenDomainChars || !IsSingleComponent(domain))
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

bool IsTokenFileName(const std::string &name) {
    return !name.empty() && IsSingleComponent(name);
}

bool IsTokenDomain(const std::string &domain) {
    return domain.size() <= kMaxTokenDomainChars && IsSingleComponent(domain);
}

} // namespace ovk
