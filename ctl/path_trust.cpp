/*
 * Walks a path from the root one component at a time, much as a kernel lookup would, and stops at
 * the first directory or file that fails the owner and mode test. UntrustedPath keeps a queue of
 * components still to visit and the link-free path reached so far. PushComponents puts a link's
 * target at the front of that queue, and Check judges what is reached and is not a link. A
 * directory is entered after it has passed, so the verdict on a child rests on its parents.
 */
#include "ctl/path_trust.h"
#include "ctl/shown_text.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>

namespace ovkctl {
namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

void PushComponents(std::deque<std::string> &todo, const std::string &path) {
    std::deque<std::string> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > at)
            parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

std::string Parent(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::optional<TrustProblem> Check(const std::string &path, const struct stat &st, bool last,
                                  uid_t user) {
    // The owner is tested before the mode, since an owner can change the mode at will.
    if (st.st_uid != 0 && st.st_uid != user) {
        // Root with no host to name its user cannot tell the host's own files from a
        // stranger's; giving them to root would lock that host out of its own files.
        std::string action = user == 0 ? "if the host runs as " + UserName(st.st_uid) +
                                             ", run ovkctl doctor as that user (or while the "
                                             "host runs); else chown the host's user " +
                                             ShellWord(path)
                                       : "chown " + UserName(user) + " " + ShellWord(path);
        return TrustProblem{path,
                            path + " belongs to " + UserName(st.st_uid) +
                                ", who may change what is loaded from it",
                            action};
    }
    // 0755 & 022 is 0 and passes; 0775 keeps the group's write bit and goes on to the sticky test.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return std::nullopt;
    if (!last && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0)
        return std::nullopt;
    return TrustProblem{
        path, path + " has mode " + ModeText(st.st_mode) + ": others than its owner may change it",
        "chmod go-w " + ShellWord(path)};
}

} // namespace

std::optional<TrustProblem> UntrustedPath(const std::string &path, uid_t user) {
    std::deque<std::string> todo;
    // The path's own parts go in first so that the working directory's land in front of them: x/y
    // in /home/a is walked as home, a, x, y.
    PushComponents(todo, path);
    if (path.empty() || path.front() != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return TrustProblem{
                path, "the working directory cannot be found: " + std::string(std::strerror(errno)),
                "give the path from '/'"};
        PushComponents(todo, cwd);
    }
    std::string current = "/";
    struct stat st {};
    if (lstat("/", &st) != 0)
        return TrustProblem{"/", "/ cannot be examined: " + std::string(std::strerror(errno)), ""};
    if (auto problem = Check("/", st, todo.empty(), user))
        return problem;
    int links = 0;
    while (!todo.empty()) {
        std::string part = std::move(todo.front());
        todo.pop_front();
        if (part == ".")
            continue;
        if (part == "..") {
            // current holds no links, so cutting its last component gives the real parent even
            // after a link was followed.
            current = Parent(current); // checked on the way down
            continue;
        }
        std::string next = current == "/" ? "/" + part : current + "/" + part;
        if (lstat(next.c_str(), &st) != 0)
            return TrustProblem{next, next + " cannot be examined: " + std::strerror(errno),
                                "make it and the directories on the way to it readable by " +
                                    UserName(user)};
        if (S_ISLNK(st.st_mode)) {
            // The link's own directory was checked; where it leads is walked in turn.
            char target[PATH_MAX];
            ssize_t n = readlink(next.c_str(), target, sizeof target - 1);
            // The 41st link is refused, which also ends a loop of links.
            if (n < 0 || ++links > kMaxLinks)
                return TrustProblem{next, next + " is a link that cannot be followed",
                                    "replace it with the file or directory it should name"};
            // readlink adds no terminator, so the length must come from n.
            std::string to(target, static_cast<std::size_t>(n));
            PushComponents(todo, to);
            // An absolute target starts over at the root, which has been checked; a relative one
            // goes on from current, still the link's own directory.
            if (!to.empty() && to.front() == '/')
                current = "/";
            continue;
        }
        if (auto problem = Check(next, st, todo.empty(), user))
            return problem;
        current = next;
    }
    return std::nullopt;
}

} // namespace ovkctl
