// ovkctl's view of the token store: the tokens filed, without their contents, and the
// removal of one. Directories are reached as the store reaches them: from the token
// directory down through each parent's descriptor, never through a link, and only when
// they are the user's own and nobody else may write to them.
#ifndef OVKCTL_TOKEN_FILES_H
#define OVKCTL_TOKEN_FILES_H

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovkctl {

struct TokenFile {
    // The directory below the token directory it lies in; empty for the token directory
    // itself (tokens of requests without an origin).
    std::string directory;
    // The origin whose directory that is, when it is one (rules/origin_directory.h).
    std::optional<std::string> origin;
    std::string name;
    std::uint64_t size = 0;
    std::int64_t modified = 0; // seconds since 1970-01-01 UTC
};

// Something about the store that the store itself refuses (fatal: it uses nothing there)
// or that weakens it, with what to run to mend it.
struct StoreProblem {
    bool fatal = true;
    std::string finding;
    std::string action;
};

struct StoreListing {
    std::string tokenDirectory;
    bool exists = false; // the token directory is there (no token was filed yet otherwise)
    std::vector<TokenFile> tokens;
    std::vector<StoreProblem> problems;
    std::string readError; // set when a directory could not be read at all
};

// The user the store's directories must belong to: ovkctl's own user; as root, the running
// host's user (hostUser) when it is known, else the owner of the token directory (root's
// when there is none). Root looks after a system-wide service's store that way, whose user
// is not root.
uid_t ExpectedStoreOwner(const std::string &installDir, std::optional<uid_t> hostUser);

// Every token of the store under installDir ("InstallDir", ending in '/'), or only those
// of one directory below the token directory ("" for the token directory itself). Its
// directories must belong to owner.
StoreListing ListTokens(const std::string &installDir, uid_t owner,
                        const std::optional<std::string> &onlyDirectory = std::nullopt);

enum class RemoveResult { kRemoved, kNotFound, kNotAToken, kRefusedName, kUnsafe, kFailed };

struct RemoveOutcome {
    RemoveResult result = RemoveResult::kFailed;
    std::string path;    // the token's path, for messages
    std::string message; // why not, and what to do
};

// Removes the token name from directory ("" for the token directory itself), the store's
// directories belonging to owner.
RemoveOutcome RemoveToken(const std::string &installDir, uid_t owner, const std::string &directory,
                          const std::string &name);

} // namespace ovkctl

#endif
