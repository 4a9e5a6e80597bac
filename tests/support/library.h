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
// Whether the library at path is loaded in this process (nothing is loaded to tell).
bool LibraryIsLoaded(const std::string &path);
// The calling thread's id as the plug-in's log lines print it.
long CurrentThreadId();

} // namespace ovk::test

#endif
