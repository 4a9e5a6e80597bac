// The names the token store accepts, for the store and for ovkctl, which lists and removes
// what the store filed: the token directory's name, a token's file name and a domain (a
// directory below the token directory).
#ifndef OVK_RULES_TOKEN_NAMES_H
#define OVK_RULES_TOKEN_NAMES_H

#include <cstddef>
#include <string>

namespace ovk::rules {

// compat: the directory stored tokens already live in, below "InstallDir"
inline constexpr const char *kTokenDirName = "OVK_tokens";

// Domains (and alternate domains) longer than this are refused.
inline constexpr std::size_t kMaxTokenDomainChars = 127;

// Whether name may be a token's file name: one path component, never "." or "..".
// compat: '\' and ':' refused on Linux too, so stored names stay valid everywhere
bool IsTokenFileName(const std::string &name);

// Whether domain may name a directory below the token directory (empty: the token
// directory itself).
bool IsTokenDomain(const std::string &domain);

} // namespace ovk::rules

#endif
