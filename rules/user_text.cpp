#include "rules/user_text.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace ovk::rules {
namespace {

// (uid_t)-1 means "no user" to the system calls that take one.
constexpr unsigned long long kMaxUid = 4294967294ull;

// getpwnam_r and getpwuid_r with a buffer that grows as they ask.
template <typename Lookup> bool WithPasswd(Lookup lookup, passwd &entry, std::string &why) {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    for (;;) {
        passwd *result = nullptr;
        int error = lookup(&entry, buffer.data(), buffer.size(), &result);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0) {
            why = std::string("the user database cannot be read: ") + std::strerror(error);
            return false;
        }
        if (!result) {
            why.clear();
            return false;
        }
        // The caller reads only the numbers and copies the name out before buffer goes.
        return true;
    }
}

} // namespace

bool ResolveUser(const std::string &text, uid_t &uid, std::string &why) {
    if (text.empty()) {
        why = "a user is a name or a numeric uid";
        return false;
    }
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        unsigned long long value = 0;
        for (char c : text) {
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (value > kMaxUid) {
                why = "a uid is at most " + std::to_string(kMaxUid);
                return false;
            }
        }
        uid = static_cast<uid_t>(value);
        return true;
    }
    passwd entry{};
    auto byName = [&text](passwd *e, char *buffer, std::size_t size, passwd **result) {
        return ::getpwnam_r(text.c_str(), e, buffer, size, result);
    };
    if (!WithPasswd(byName, entry, why)) {
        if (why.empty())
            why = "there is no user of that name";
        return false;
    }
    uid = entry.pw_uid;
    return true;
}

std::string DescribeUser(uid_t uid) {
    std::string text = "uid " + std::to_string(uid);
    passwd entry{};
    std::string why;
    std::string name;
    auto byUid = [uid, &name](passwd *e, char *buffer, std::size_t size, passwd **result) {
        int error = ::getpwuid_r(uid, e, buffer, size, result);
        if (error == 0 && *result && (*result)->pw_name)
            name = (*result)->pw_name;
        return error;
    };
    if (WithPasswd(byUid, entry, why) && !name.empty())
        text += " (" + name + ")";
    return text;
}

} // namespace ovk::rules
