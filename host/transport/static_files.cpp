/*
 * Turns an HTTP request target into the path of a regular file under one web root, and a file name
 * into its content type. The root is made canonical once, at construction; one that cannot be
 * resolved leaves m_root empty, and Resolve then finds nothing. Resolve judges the text first and
 * asks the file system second, and the canonical result must still lie under m_root.
 */
#include "host/transport/static_files.h"

#include "common/hex_digit.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include <boost/beast/core/string.hpp>

namespace ovkhost {
namespace {

// Decodes once, so %252e gives the text %2e and not a dot. %41 gives 4 * 16 + 1 = 65, an A. A %
// without two hex digits after it fails the whole text.
std::optional<std::string> PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        int hi = ovk::HexValue(static_cast<unsigned char>(text[i + 1]));
        int lo = ovk::HexValue(static_cast<unsigned char>(text[i + 2]));
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::optional<std::string> RealPath(const std::string &path) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer))
        return std::nullopt;
    return std::string(buffer);
}

} // namespace

StaticFiles::StaticFiles(std::optional<std::string> root) {
    if (root) {
        if (auto real = RealPath(*root))
            m_root = *real;
    }
}

std::optional<std::string> StaticFiles::Resolve(std::string_view target) const {
    if (m_root.empty() || target.empty() || target.front() != '/')
        return std::nullopt;
    // Cut before decoding, so that an encoded %3F stays part of the file name.
    target = target.substr(0, target.find_first_of("?#"));
    auto decoded = PercentDecode(target);
    if (!decoded)
        return std::nullopt;
    std::string &path = *decoded;
    // Refuse what could climb out or confuse the file system, before touching it.
    if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos)
        return std::nullopt;
    // Compares whole segments of the decoded path: "/a/%2e%2e/b" is refused, "/a..b" is not.
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        std::string_view segment = std::string_view(path).substr(
            start, end == std::string::npos ? std::string::npos : end - start);
        if (segment == "..")
            return std::nullopt;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    std::string candidate = m_root + path;
    if (candidate.back() == '/')
        candidate += "index.html";
    struct stat info {};
    // A directory asked for without its trailing slash gets its index page too.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        candidate += "/index.html";
    }
    auto real = RealPath(candidate);
    // realpath has followed the links, so one that points outside fails here. The added slash
    // keeps a root of /srv/web from matching /srv/web2/a.
    if (!real || real->compare(0, m_root.size() + 1, m_root + "/") != 0)
        return std::nullopt;
    // Only regular files count: a directory that is itself named index.html gives nullopt.
    if (::stat(real->c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return real;
}

std::string_view StaticFiles::MimeType(std::string_view path) {
    using boost::beast::iequals;
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos)
        return "application/octet-stream";
    std::string_view ext = path.substr(dot + 1);
    struct Entry {
        const char *ext;
        const char *type;
    };
    static const Entry kTypes[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"txt", "text/plain; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"ico", "image/vnd.microsoft.icon"},
        {"wasm", "application/wasm"},
        {"map", "application/json"},
    };
    // Case does not matter: "LOGO.PNG" gives image/png.
    for (const Entry &entry : kTypes)
        if (iequals(ext, entry.ext))
            return entry.type;
    return "application/octet-stream";
}

} // namespace ovkhost
