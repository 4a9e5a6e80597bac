#include "library.h"

#include <dlfcn.h>
#include <stdexcept>
#include <unistd.h>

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

bool LibraryIsLoaded(const std::string &path) {
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!library)
        return false;
    dlclose(library);
    return true;
}

long CurrentThreadId() {
    return static_cast<long>(gettid());
}

} // namespace ovk::test
