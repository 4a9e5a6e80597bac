#include "temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace ovk::test {

TempDir::TempDir() {
#ifdef _WIN32
    // No mkdtemp here: a random name, which create_directory refuses to reuse.
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("ovktest." + std::to_string(random()));
        std::error_code ec;
        if (std::filesystem::create_directory(path, ec)) {
            m_path = path.string();
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
#else
    std::string base = std::filesystem::temp_directory_path().string() + "/ovktest.XXXXXX";
    if (!mkdtemp(base.data()))
        throw std::runtime_error("cannot create a temporary directory");
    m_path = base;
#endif
}

TempDir::~TempDir() {
    std::error_code ec;
    // Token directories are created without write permission for tests of faults.
    for (auto &entry : std::filesystem::recursive_directory_iterator(
             m_path, std::filesystem::directory_options::skip_permission_denied, ec))
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_path, ec);
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool FileExists(const std::string &path) {
    return std::filesystem::exists(path);
}

} // namespace ovk::test
