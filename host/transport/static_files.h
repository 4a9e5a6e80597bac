// The web root: the demo page and its files, served read-only.
#ifndef OVKHOST_STATIC_FILES_H
#define OVKHOST_STATIC_FILES_H

#include <optional>
#include <string>
#include <string_view>

namespace ovkhost {

class StaticFiles {
public:
    // root may be empty: then nothing is served.
    explicit StaticFiles(std::optional<std::string> root);

    // The canonical root, or empty when there is none.
    const std::string &Root() const { return m_root; }

    // The file for a request target ("/", "/app.js?x=1"), or nullopt for 404. A path that
    // leaves the root (.., a link pointing outside) is never found.
    std::optional<std::string> Resolve(std::string_view target) const;

    static std::string_view MimeType(std::string_view path);

private:
    std::string m_root;
};

} // namespace ovkhost

#endif
