// The Windows half of the settings: the configuration key's values as the registry
// holds them, types and sizes included, read in-process.
#include "platform/settings.h"

#include "plugin_settings.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace ovk::test {
namespace {

class RegistrySettings : public ::testing::Test {
protected:
    void SetUp() override {
        ClearPluginSettings();
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Quorvan\\Services\\OVK", 0,
                                  nullptr, 0, KEY_WRITE, nullptr, &m_key, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        RegCloseKey(m_key);
        ClearPluginSettings();
    }
    void Set(const wchar_t *name, DWORD type, const void *data, std::size_t bytes) {
        ASSERT_EQ(RegSetValueExW(m_key, name, 0, type, static_cast<const BYTE *>(data),
                                 static_cast<DWORD>(bytes)),
                  ERROR_SUCCESS);
    }
    // A string value with its terminator.
    void SetText(const wchar_t *name, const std::wstring &text, DWORD type = REG_SZ) {
        Set(name, type, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    }

    HKEY m_key = nullptr;
};

TEST_F(RegistrySettings, EngineDirectoryIsAPlainOrExpandableStringUsedAsWritten) {
    EXPECT_EQ(platform::ReadFileLocale(), std::nullopt);
    SetText(L"FILELOCALE", L"C:\\Engines\\");
    EXPECT_EQ(platform::ReadFileLocale(), "C:\\Engines\\");
    SetText(L"FILELOCALE", L"%ProgramFiles%\\Engine\\", REG_EXPAND_SZ);
    EXPECT_EQ(platform::ReadFileLocale(), "%ProgramFiles%\\Engine\\");
    // Non-ASCII text arrives as UTF-8.
    SetText(L"FILELOCALE", L"C:\\Mot\u00f6r\\");
    EXPECT_EQ(platform::ReadFileLocale(), "C:\\Mot\xc3\xb6r\\");
    const DWORD number = 1;
    Set(L"FILELOCALE", REG_DWORD, &number, sizeof number);
    EXPECT_EQ(platform::ReadFileLocale(), std::nullopt);
}

TEST_F(RegistrySettings, EngineDirectoryHoldsAtMost256Bytes) {
    // 127 characters and the terminator fill the 256 bytes; one more does not fit.
    SetText(L"FILELOCALE", std::wstring(127, L'd'));
    EXPECT_EQ(platform::ReadFileLocale(), std::string(127, 'd'));
    SetText(L"FILELOCALE", std::wstring(128, L'd'));
    EXPECT_EQ(platform::ReadFileLocale(), std::nullopt);
    // A value without a terminator ends where the bytes read end; one with an early
    // NUL ends there.
    const std::wstring unterminated = L"C:\\E";
    Set(L"FILELOCALE", REG_SZ, unterminated.data(), unterminated.size() * sizeof(wchar_t));
    EXPECT_EQ(platform::ReadFileLocale(), "C:\\E");
    const wchar_t early[] = L"C:\\A\0B";
    Set(L"FILELOCALE", REG_SZ, early, sizeof early);
    EXPECT_EQ(platform::ReadFileLocale(), "C:\\A");
}

TEST_F(RegistrySettings, LogLevelIsFourBytesWhateverTheType) {
    EXPECT_EQ(platform::ReadLogLevelSetting(), std::nullopt);
    const DWORD one = 1;
    Set(L"OvkPluginLogLevel", REG_DWORD, &one, sizeof one);
    EXPECT_EQ(platform::ReadLogLevelSetting(), 1);
    const DWORD minus = static_cast<DWORD>(-5);
    Set(L"OvkPluginLogLevel", REG_DWORD, &minus, sizeof minus);
    EXPECT_EQ(platform::ReadLogLevelSetting(), -5);
    const uint8_t binary[4] = {2, 0, 0, 0};
    Set(L"OvkPluginLogLevel", REG_BINARY, binary, sizeof binary);
    EXPECT_EQ(platform::ReadLogLevelSetting(), 2);
    const uint64_t wide = 1;
    Set(L"OvkPluginLogLevel", REG_QWORD, &wide, sizeof wide);
    EXPECT_EQ(platform::ReadLogLevelSetting(), std::nullopt);
}

TEST_F(RegistrySettings, PasswordDefaultsOnlyWhenAbsent) {
    EXPECT_EQ(platform::ReadAccessTokenPassword(), platform::kDefaultAccessTokenPassword);
    SetText(L"AccessTokenPassword", L"s3cret");
    EXPECT_EQ(platform::ReadAccessTokenPassword(), "s3cret");
    // A mistyped password must not fall back to the well-known one.
    const DWORD number = 42;
    Set(L"AccessTokenPassword", REG_DWORD, &number, sizeof number);
    EXPECT_EQ(platform::ReadAccessTokenPassword(), std::nullopt);
    ClearPluginSettings();
    EXPECT_EQ(platform::ReadAccessTokenPassword(), platform::kDefaultAccessTokenPassword);
}

TEST_F(RegistrySettings, InstallDirectoryEndsWithASeparator) {
    EXPECT_EQ(platform::ReadInstallDirSetting(),
              "C:\\Program Files\\Quorvan Corporation\\Quorvan(R) Keystead\\");
    SetText(L"InstallDir", L"D:\\Keystead");
    EXPECT_EQ(platform::ReadInstallDirSetting(), "D:\\Keystead\\");
    SetText(L"InstallDir", L"D:\\Keystead\\");
    EXPECT_EQ(platform::ReadInstallDirSetting(), "D:\\Keystead\\");
    SetText(L"InstallDir", L"");
    EXPECT_EQ(platform::ReadInstallDirSetting(), platform::kDefaultInstallDir);
}

} // namespace
} // namespace ovk::test
