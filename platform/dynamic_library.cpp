#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace ovk::platform {

void *OpenLibrary(const std::string &path) {
    // A bare name would make dlopen search the system path; only full paths are meant.
    if (path.find('/') == std::string::npos)
        return nullptr;
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void *FindSymbol(void *library, const char *name) {
    if (!library)
        return nullptr;
    return dlsym(library, name);
}

void CloseLibrary(void *library) {
    if (library)
        dlclose(library);
}

} // namespace ovk::platform
