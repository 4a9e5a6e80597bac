#include "library.h"

#include <dlfcn.h>
#include <stdexcept>

namespace ovk::test {

void *OpenLibraryFile(const std::string &path, const std::string &what) {
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char *why = dlerror();
        throw std::runtime_error("cannot load " + what + ": " + (why ? why : "unknown error"));
    }
    return library;
}

void *LibrarySymbol(void *library, const char *name) {
    return dlsym(library, name);
}

void CloseLibraryFile(void *library) {
    dlclose(library);
}

} // namespace ovk::test
