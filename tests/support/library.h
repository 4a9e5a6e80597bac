// Loading a built library by its full path, for the test host and the engine control.
#ifndef OVK_TESTS_SUPPORT_LIBRARY_H
#define OVK_TESTS_SUPPORT_LIBRARY_H

#include <string>

namespace ovk::test {

// Loads path with every symbol resolved now and none shared with other libraries;
// throws std::runtime_error naming what and why when that fails.
void *OpenLibraryFile(const std::string &path, const std::string &what);
// Null when the library lacks name.
void *LibrarySymbol(void *library, const char *name);
void CloseLibraryFile(void *library);

} // namespace ovk::test

#endif
