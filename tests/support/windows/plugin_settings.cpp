#include "plugin_settings.h"

#include <json/writer.h>

#include <windows.h>

#include <stdexcept>

namespace ovk::test {
namespace {

constexpr const wchar_t *kKeyName = L"Software\\Quorvan\\Services\\OVK";
// Longer than any number the plug-in reads (four bytes).
constexpr std::size_t kUnreadableBytes = 8;

std::wstring Wide(const std::string &text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

void Check(LONG rc, const std::string &what) {
    if (rc != ERROR_SUCCESS)
        throw std::runtime_error(what + ": registry error " + std::to_string(rc));
}

// A string is REG_SZ, an integer REG_DWORD; any other member is written as REG_BINARY
// of its JSON text, at least kUnreadableBytes long: a value the plug-in cannot read, as
// a member of another type is in the settings file.
void SetValue(HKEY key, const std::string &name, const Json::Value &value) {
    const std::wstring wideName = Wide(name);
    if (value.isString()) {
        std::wstring text = Wide(value.asString());
        Check(RegSetValueExW(key, wideName.c_str(), 0, REG_SZ,
                             reinterpret_cast<const BYTE *>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              "cannot write " + name);
    } else if ((value.type() == Json::intValue || value.type() == Json::uintValue) &&
               value.isInt()) {
        DWORD number = static_cast<DWORD>(value.asInt());
        Check(RegSetValueExW(key, wideName.c_str(), 0, REG_DWORD,
                             reinterpret_cast<const BYTE *>(&number), sizeof number),
              "cannot write " + name);
    } else {
        Json::StreamWriterBuilder builder;
        std::string text = Json::writeString(builder, value);
        if (text.size() < kUnreadableBytes)
            text.resize(kUnreadableBytes, '\0');
        Check(RegSetValueExW(key, wideName.c_str(), 0, REG_BINARY,
                             reinterpret_cast<const BYTE *>(text.data()),
                             static_cast<DWORD>(text.size())),
              "cannot write " + name);
    }
}

} // namespace

void ApplyPluginSettings(const std::string &, const Json::Value &settings) {
    ClearPluginSettings();
    HKEY key = nullptr;
    Check(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKeyName, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                          nullptr),
          "cannot create the configuration key");
    try {
        for (const std::string &name : settings.getMemberNames())
            SetValue(key, name, settings[name]);
    } catch (...) {
        RegCloseKey(key);
        throw;
    }
    RegCloseKey(key);
}

void ClearPluginSettings() {
    LONG rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKeyName);
    if (rc != ERROR_FILE_NOT_FOUND)
        Check(rc, "cannot remove the configuration key");
    // RegDeleteTree leaves the key itself.
    rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKeyName);
    if (rc != ERROR_FILE_NOT_FOUND)
        Check(rc, "cannot remove the configuration key");
}

void PointPluginSettingsAt(const std::string &) {
    ClearPluginSettings();
}

} // namespace ovk::test
