// A fresh directory under the system's temporary folder, removed with its content.
#ifndef OVK_TESTS_SUPPORT_TEMP_DIR_H
#define OVK_TESTS_SUPPORT_TEMP_DIR_H

#include <filesystem>
#include <string>

namespace ovk::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return m_path; }
    std::string operator/(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// path as the file system is asked for it: on Windows an extended path ("\\?\C:\..."),
// so that names the store keeps as spelt (a trailing dot or blank) are reached too.
std::filesystem::path LongPath(const std::string &path);

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &content);
bool FileExists(const std::string &path);

} // namespace ovk::test

#endif
