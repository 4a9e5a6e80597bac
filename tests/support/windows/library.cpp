#include "library.h"

#include <windows.h>

#include <stdexcept>

namespace ovk::test {

void *OpenLibraryFile(const std::string &path, const std::string &what) {
    HMODULE library = LoadLibraryA(path.c_str());
    if (!library)
        throw std::runtime_error("cannot load " + what + ": " + path + ": error " +
                                 std::to_string(GetLastError()));
    return library;
}

void *LibrarySymbol(void *library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibraryFile(void *library) {
    FreeLibrary(static_cast<HMODULE>(library));
}

bool LibraryIsLoaded(const std::string &path) {
    return GetModuleHandleA(path.c_str()) != nullptr;
}

long CurrentThreadId() {
    return static_cast<long>(GetCurrentThreadId());
}

} // namespace ovk::test
