// The encrypted token store: token files under <InstallDir>/OVK_tokens, directly or in
// one subdirectory per domain. A file holds exactly the token bytes the engine gave.
// Nothing here overwrites or removes a filed token. From the token directory down every
// directory is reached through a descriptor of its parent and never through a link, and
// only directories of the service's own user that nobody else may write are used.
#ifndef OVK_ENGINE_TOKEN_STORE_H
#define OVK_ENGINE_TOKEN_STORE_H

#include "rules/token_names.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace ovk {

// Error codes of the store.
// compat: these codes and kCreateDirectoryFailed's text are what log readers and tests
// match; pages only ever see "pluginRetCode" 13 for them
inline constexpr uint32_t kTokenWriteFailed = 13;  // written, but not completely
inline constexpr uint32_t kTokenExists = 18;       // that name is taken in that directory
inline constexpr uint32_t kTokenBadName = 19;      // name or domain refused
inline constexpr uint32_t kTokenNotFound = 20;     // absent, or cannot be read
inline constexpr uint32_t kTokenCannotCreate = 21; // cannot be opened for writing, or a
                                                   // directory of the store is a link, not
                                                   // ours, or writable by others

// The store's names: which the store accepts, and where the tokens live.
using rules::IsTokenDomain;
using rules::IsTokenFileName;
using rules::kMaxTokenDomainChars;
using rules::kTokenDirName;

inline constexpr const char *kCreateDirectoryFailed = "Failed to create directory";

// A refusal or failure of the store, carrying one of the codes above.
class TokenStoreError : public std::exception {
public:
    explicit TokenStoreError(uint32_t code);
    uint32_t code() const noexcept { return m_code; }
    const char *what() const noexcept override { return m_text; }

private:
    uint32_t m_code;
    char m_text[32];
};

// The token directory: the install directory setting followed by kTokenDirName.
std::string TokenDirectory();

// domain / alternate: nullptr for "none"; an empty text is a domain (the token
// directory itself). Every name is checked, and every copy's directory looked at,
// before the first copy is written. Raises TokenStoreError or
// std::runtime_error(kCreateDirectoryFailed).
void SaveToken(const char *domain, const char *alternate, const std::string &name,
               const uint8_t *bytes, uint16_t length);

// Reads a token filed under domain (nullptr or empty: directly in the token directory).
// Returns the token length; out receives the bytes (the caller wipes them when done,
// with Wipe of common/secret.h).
uint32_t LoadToken(const char *domain, const std::string &name, std::vector<uint8_t> &out);
inline uint32_t LoadToken(const std::string &name, std::vector<uint8_t> &out) {
    return LoadToken(nullptr, name, out);
}

// The domain under which a request's tokens live: none (nullptr) for a request without
// an origin, else the origin text itself. An origin text that cannot name a directory
// of its own (empty, or refused by the domain rule) raises kTokenBadName, so that such
// a request never falls back to the token directory.
const char *OriginDomain(const char *origin);

#ifndef _WIN32
// True when name in the open directory is a regular file, or a directory of that name
// holds one by the same rule. Links are never followed.
bool TokenFileExists(int directory, const std::string &name);
#endif

// Creates path and every missing ancestor, top down, with owner-only access.
// An existing directory is fine; anything else raises kCreateDirectoryFailed. Used for
// the install directory, which may itself lie behind a link (state directories often do).
void CreateDirectories(const std::string &path);

} // namespace ovk

#endif
