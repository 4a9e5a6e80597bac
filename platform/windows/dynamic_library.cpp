#include "platform/dynamic_library.h"

#include "platform/utf16.h"

#include <windows.h>

namespace ovk::platform {

void *OpenLibrary(const std::string &path) {
    // A bare name would make the loader search the system path; only full paths are meant.
    if (path.find_first_of("\\/") == std::string::npos)
        return nullptr;
    std::u16string wide = Utf8ToUtf16(path);
    return LoadLibraryW(reinterpret_cast<const wchar_t *>(wide.c_str()));
}

void *FindSymbol(void *library, const char *name) {
    if (!library)
        return nullptr;
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void *library) {
    if (library)
        FreeLibrary(static_cast<HMODULE>(library));
}

} // namespace ovk::platform
