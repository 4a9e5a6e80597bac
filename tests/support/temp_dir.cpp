#include "temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#endif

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

std::filesystem::path LongPath(const std::string &path) {
#ifdef _WIN32
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(path, ec);
    if (ec)
        return path;
    full.make_preferred();
    const std::wstring text = full.native();
    if (text.rfind(L"\\\\?\\", 0) == 0)
        return full;
    if (text.rfind(L"\\\\", 0) == 0)
        return std::filesystem::path(L"\\\\?\\UNC\\" + text.substr(2));
    return std::filesystem::path(L"\\\\?\\" + text);
#else
    return path;
#endif
}

#ifdef _WIN32
namespace {

// remove_all of the standard library reaches entries by ordinary paths; the store's
// names kept as spelt (a trailing dot) need extended ones all the way down.
void RemoveTree(const std::wstring &directory) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const std::wstring path = directory + L"\\" + name;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                RemoveTree(path);
            else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveDirectoryW(path.c_str());
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(directory.c_str());
}

} // namespace
#endif

TempDir::~TempDir() {
#ifdef _WIN32
    RemoveTree(LongPath(m_path).native());
#else
    std::error_code ec;
    // Token directories are created without write permission for tests of faults.
    for (auto &entry : std::filesystem::recursive_directory_iterator(
             m_path, std::filesystem::directory_options::skip_permission_denied, ec))
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_path, ec);
#endif
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(LongPath(path), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string &path, const std::string &content) {
    std::ofstream out(LongPath(path), std::ios::binary | std::ios::trunc);
    out << content;
}

bool FileExists(const std::string &path) {
    std::error_code ec;
    return std::filesystem::exists(LongPath(path), ec);
}

} // namespace ovk::test
