// Run-time loading of a shared library by full path.
#ifndef OVK_PLATFORM_DYNAMIC_LIBRARY_H
#define OVK_PLATFORM_DYNAMIC_LIBRARY_H

#include <string>

namespace ovk::platform {

// Null when the file cannot be loaded. Only the given path is tried.
void *OpenLibrary(const std::string &path);
// Null when the library lacks the name.
void *FindSymbol(void *library, const char *name);
void CloseLibrary(void *library);

} // namespace ovk::platform

#endif
