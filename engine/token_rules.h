// The token store's rules that do not depend on the file system: which names and
// domains it accepts, and where each copy of a token goes. Shared by the store's
// Linux and Windows halves.
#ifndef OVK_ENGINE_TOKEN_RULES_H
#define OVK_ENGINE_TOKEN_RULES_H

#include <cstdint>
#include <string>
#include <vector>

namespace ovk::token_rules {

[[noreturn]] void Fail(uint32_t code);
[[noreturn]] void CannotCreateDirectory();

// Raise kTokenBadName for a name or domain the store refuses.
void CheckFileName(const std::string &name);
void CheckDomain(const std::string &domain);

// Each copy's directory below the token directory ("": the token directory itself),
// every name checked. An alternate domain means nothing without a domain.
std::vector<std::string> CopyDirectories(const char *domain, const char *alternate,
                                         const std::string &name);

} // namespace ovk::token_rules

#endif
