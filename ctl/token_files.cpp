/*
 * Walks the token store through open directory descriptors, to list its token files or to remove
 * one. OpenStoreDirectory is the gate for both: it hands out a descriptor only for a real
 * directory that belongs to the expected owner and that group and others cannot write to. What
 * lies inside is then looked up relative to that descriptor, so renaming a directory meanwhile
 * does not lead the walk elsewhere. Listing collects the problems it meets and carries on, while
 * removal stops at the first refusal.
 */
#include "ctl/token_files.h"
#include "ctl/shown_text.h"

#include "platform/unique_fd.h"
#include "rules/origin_directory.h"
#include "rules/token_names.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovkctl {
namespace {

using ovk::platform::UniqueFd;

// O_NOFOLLOW and O_DIRECTORY make the open itself fail on a link or another kind of file, so no
// separate check has to come before it.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// kRefused comes with a fatal problem filled in. kMissing and kNotDirectory come without one,
// which leaves the wording to the caller. kYes may come with a problem that is not fatal.
enum class Opened { kYes, kMissing, kNotDirectory, kRefused };

// Opens name in parent as a directory of the store would be opened, with the store's
// refusals (a link, another user's directory, one that others may write to) given as a
// problem with its remedy. Such a directory stays closed, as the store leaves it alone.
// What makes a directory owner's: never a chown to root, which would lock the host of a
// system-wide service (whose user is not root) out of its own store.
std::string GiveTo(uid_t owner, const std::string &path) {
    if (owner != 0)
        return "sudo chown " + UserName(owner) + " " + ShellWord(path);
    return "run ovkctl as the user the host runs as (or while the host runs, so that ovkctl "
           "knows that user), or move " +
           ShellWord(path) + " out of the store";
}

// Opens first and judges afterwards, so that fstat describes the very directory that was opened.
// problem is written only when there is something to report and is not cleared, so callers pass an
// empty one. out is set only together with kYes.
Opened OpenStoreDirectory(int parent, const std::string &name, const std::string &path,
                          UniqueFd &out, StoreProblem &problem, uid_t owner) {
    UniqueFd fd(openat(parent, name.c_str(), kDirectoryFlags));
    if (!fd) {
        // Kept because the fstatat below may overwrite errno, and the last message of this branch
        // gives the reason the open failed.
        const int openErrno = errno;
        struct stat st;
        // A second look at the name finds out why the open failed. AT_SYMLINK_NOFOLLOW examines a
        // link itself, not its target, so that it can be reported as a link.
        if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                return Opened::kMissing;
            problem = {true, path + " cannot be examined: " + std::strerror(errno),
                       "make it readable by " + UserName(owner)};
            return Opened::kRefused;
        }
        if (S_ISLNK(st.st_mode)) {
            // The chown is added only when mkdir would leave the directory with the wrong owner:
            // for root looking after the store of uid 1000 it is there, for uid 1000 itself it is
            // not.
            problem = {true,
                       path + " is a symbolic link; the token store never follows links and "
                              "files nothing there",
                       "replace it with a directory of your own: rm " + ShellWord(path) +
                           " && mkdir -m 0700 " + ShellWord(path) +
                           (owner != geteuid() && owner != 0
                                ? " && chown " + UserName(owner) + " " + ShellWord(path)
                                : std::string())};
            return Opened::kRefused;
        }
        if (!S_ISDIR(st.st_mode))
            return Opened::kNotDirectory;
        problem = {true, path + " cannot be opened: " + std::strerror(openErrno),
                   "chmod 0700 " + ShellWord(path)};
        return Opened::kRefused;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        problem = {true, path + " cannot be examined: " + std::strerror(errno), ""};
        return Opened::kRefused;
    }
    if (st.st_uid != owner) {
        problem = {true,
                   path + " belongs to " + UserName(st.st_uid) + ", not to " + UserName(owner) +
                       "; the token store uses only directories of its own user",
                   GiveTo(owner, path)};
        return Opened::kRefused;
    }
    // Any write bit for group or others is fatal: 0775 has the group's and is refused. 0755 has
    // none, so it passes here and only earns the warning below, with the directory still opened.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        problem = {true,
                   path + " has mode " + ModeText(st.st_mode) +
                       ": others may write to it, so the token store uses nothing there",
                   "chmod 0700 " + ShellWord(path)};
        return Opened::kRefused;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        problem = {false,
                   path + " has mode " + ModeText(st.st_mode) + ": others can list the token names",
                   "chmod 0700 " + ShellWord(path)};
    out = std::move(fd);
    return Opened::kYes;
}

// The install directory is reached by path, links included, as the store reaches it.
UniqueFd OpenInstallDirectory(const std::string &installDir, std::string &error) {
    // O_PATH needs no read permission on the directory itself, and the descriptor serves only as a
    // starting point for lookups below it. ENOENT leaves error empty, which is how callers tell a
    // missing directory from one that cannot be opened.
    UniqueFd fd(open(installDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd && errno != ENOENT)
        error =
            "the install directory " + installDir + " cannot be opened: " + std::strerror(errno);
    return fd;
}

// The names in an open directory, sorted.
bool ReadNames(int directory, std::vector<std::string> &names) {
    // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
    // duplicate and the caller's stays open. Both share one read position, so a second call on the
    // same descriptor would not start at the beginning.
    int copy = fcntl(directory, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return false;
    DIR *dir = fdopendir(copy);
    if (!dir) {
        close(copy);
        return false;
    }
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    while (const dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(std::move(name));
    }
    const bool ok = errno == 0;
    closedir(dir);
    std::sort(names.begin(), names.end());
    return ok;
}

// Files directly in the token directory get no origin, and in a domain directory it is derived
// from the directory's name. A mode that lets others in, such as 0644, adds a warning, but the
// token is listed all the same.
void AddFile(StoreListing &listing, const std::string &directory, const std::string &name,
             const struct stat &st, const std::string &path) {
    TokenFile file;
    file.directory = directory;
    if (!directory.empty())
        file.origin = ovk::rules::OriginOfDirectory(directory);
    file.name = name;
    file.size = static_cast<std::uint64_t>(st.st_size);
    file.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    listing.tokens.push_back(std::move(file));
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        listing.problems.push_back(
            {false, path + " has mode " + ModeText(st.st_mode) + ": a token is the user's alone",
             "chmod 0600 " + ShellWord(path)});
}

// The tokens of one open directory; with domains, its directories are domains in turn.
void ListDirectory(StoreListing &listing, int fd, const std::string &directory,
                   const std::string &path, bool withDomains, uid_t owner) {
    std::vector<std::string> names;
    if (!ReadNames(fd, names)) {
        listing.problems.push_back({true, path + " cannot be read: " + std::strerror(errno),
                                    "chmod 0700 " + ShellWord(path)});
        return;
    }
    for (const std::string &name : names) {
        const std::string entryPath = path + "/" + name;
        struct stat st;
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile
        if (S_ISREG(st.st_mode)) {
            // A name the store refuses is none of its tokens: a filing still in progress.
            if (ovk::rules::IsTokenFileName(name))
                AddFile(listing, directory, name, st, entryPath);
            continue;
        }
        // Links are let through on purpose: OpenStoreDirectory refuses them with a finding,
        // whereas skipping them here would hide them from the user.
        if (!withDomains || !(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) ||
            !ovk::rules::IsTokenDomain(name))
            continue;
        UniqueFd domain;
        StoreProblem problem;
        Opened opened = OpenStoreDirectory(fd, name, entryPath, domain, problem, owner);
        // Checked apart from the result, as a directory that was opened may still have a warning
        // about its mode.
        if (!problem.finding.empty())
            listing.problems.push_back(problem);
        // Passing false for withDomains ends the descent here: directories inside a domain are not
        // looked into.
        if (opened == Opened::kYes)
            ListDirectory(listing, domain.get(), name, entryPath, false, owner);
    }
}

} // namespace

uid_t ExpectedStoreOwner(const std::string &installDir, std::optional<uid_t> hostUser) {
    if (geteuid() != 0)
        return geteuid();
    if (hostUser)
        return *hostUser;
    struct stat st;
    const std::string tokenDirectory = installDir + ovk::rules::kTokenDirName;
    // lstat does not follow a link, so a link in place of the token directory gives root and not
    // the owner of its target.
    if (lstat(tokenDirectory.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return st.st_uid;
    return 0;
}

// onlyDirectory has three meanings: absent lists the token directory and its domains, an empty
// string lists the token directory alone, and a name lists that one domain. A missing install
// directory is no error: the listing comes back empty, with exists false.
StoreListing ListTokens(const std::string &installDir, uid_t owner,
                        const std::optional<std::string> &onlyDirectory) {
    StoreListing listing;
    listing.tokenDirectory = installDir + ovk::rules::kTokenDirName;
    UniqueFd install = OpenInstallDirectory(installDir, listing.readError);
    if (!install)
        return listing;
    UniqueFd tokens;
    StoreProblem problem;
    Opened opened = OpenStoreDirectory(install.get(), ovk::rules::kTokenDirName,
                                       listing.tokenDirectory, tokens, problem, owner);
    if (!problem.finding.empty())
        listing.problems.push_back(problem);
    if (opened == Opened::kNotDirectory)
        listing.problems.push_back(
            {true, listing.tokenDirectory + " is not a directory, so no token can be filed",
             "move it away: mv " + ShellWord(listing.tokenDirectory) + " " +
                 ShellWord(listing.tokenDirectory + ".old")});
    // True for whatever stands at that name, a refused directory or a plain file included.
    listing.exists = opened != Opened::kMissing;
    if (opened != Opened::kYes)
        return listing;
    if (!onlyDirectory) {
        ListDirectory(listing, tokens.get(), "", listing.tokenDirectory, true, owner);
        return listing;
    }
    if (onlyDirectory->empty()) {
        ListDirectory(listing, tokens.get(), "", listing.tokenDirectory, false, owner);
        return listing;
    }
    const std::string path = listing.tokenDirectory + "/" + *onlyDirectory;
    UniqueFd domain;
    // Cleared because a warning from opening the token directory is already in the list and would
    // be added a second time.
    problem = {};
    // A domain directory that is missing or is no directory adds no problem; it just has no
    // tokens.
    if (OpenStoreDirectory(tokens.get(), *onlyDirectory, path, domain, problem, owner) ==
        Opened::kYes)
        ListDirectory(listing, domain.get(), *onlyDirectory, path, false, owner);
    if (!problem.finding.empty())
        listing.problems.push_back(problem);
    return listing;
}

// The outcome starts as kFailed, so the returns that set only a message report a system call that
// failed. The other outcomes set their own result first.
RemoveOutcome RemoveToken(const std::string &installDir, uid_t owner, const std::string &directory,
                          const std::string &name) {
    RemoveOutcome outcome;
    const std::string tokenDirectory = installDir + ovk::rules::kTokenDirName;
    const std::string directoryPath =
        directory.empty() ? tokenDirectory : tokenDirectory + "/" + directory;
    outcome.path = directoryPath + "/" + name;
    // Checked before anything is opened, since the name goes to unlinkat as it stands and a slash
    // in it could lead out of the directory.
    if (!ovk::rules::IsTokenFileName(name)) {
        outcome.result = RemoveResult::kRefusedName;
        outcome.message = "'" + name +
                          "' is no token name: the token store refuses empty names, \".\", "
                          "\"..\" and names holding a slash, a backslash or a colon";
        return outcome;
    }
    auto missing = [&] {
        outcome.result = RemoveResult::kNotFound;
        outcome.message =
            "no token " + outcome.path + "; \"ovkctl tokens list\" shows the tokens there are";
        return outcome;
    };
    std::string error;
    UniqueFd install = OpenInstallDirectory(installDir, error);
    if (!install) {
        // An empty error means that the install directory does not exist, and then neither does
        // the token.
        if (error.empty())
            return missing();
        outcome.message = error;
        return outcome;
    }
    // Each directory with the store's own checks: nothing is removed from a directory the
    // store would not use.
    UniqueFd at;
    StoreProblem problem;
    Opened opened = OpenStoreDirectory(install.get(), ovk::rules::kTokenDirName, tokenDirectory, at,
                                       problem, owner);
    if (opened == Opened::kYes && !directory.empty()) {
        UniqueFd domain;
        // Cleared so that a later refusal is explained by the domain's own finding. A warning
        // about a mode alone does not stop the removal.
        problem = {};
        opened = OpenStoreDirectory(at.get(), directory, directoryPath, domain, problem, owner);
        // When the domain was not opened this leaves at empty, but the checks that follow then
        // return before it is used.
        at = std::move(domain);
    }
    if (opened == Opened::kMissing || opened == Opened::kNotDirectory)
        return missing();
    if (opened == Opened::kRefused) {
        outcome.result = RemoveResult::kUnsafe;
        outcome.message = problem.finding + "; nothing removed (" + problem.action + ")";
        return outcome;
    }
    struct stat st;
    // Looks at the entry itself, so a link with a token's name ends as kNotAToken and stays where
    // it is.
    if (fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return missing();
        outcome.message = outcome.path + " cannot be examined: " + std::strerror(errno);
        return outcome;
    }
    if (!S_ISREG(st.st_mode)) {
        outcome.result = RemoveResult::kNotAToken;
        outcome.message =
            outcome.path + " is not a token file (not a regular file); nothing removed";
        return outcome;
    }
    if (unlinkat(at.get(), name.c_str(), 0) != 0) {
        // The file was there a moment ago, so another process has removed it since; that is
        // reported like a token that never existed.
        if (errno == ENOENT)
            return missing();
        outcome.message = outcome.path + " cannot be removed: " + std::strerror(errno);
        return outcome;
    }
    // The removal is durable when the command says it is done; if the sync fails the file
    // is gone all the same.
    fsync(at.get());
    outcome.result = RemoveResult::kRemoved;
    return outcome;
}

} // namespace ovkctl
