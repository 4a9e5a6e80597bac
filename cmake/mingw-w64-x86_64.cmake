# Cross-builds the Windows x64 DLLs with Debian's mingw-w64. The -posix compilers are
# named on purpose: the plain names use the win32 thread model, which has no
# std::thread or std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OVK_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OVK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OVK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${OVK_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${OVK_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${OVK_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

# Only the cross tree and the built dependencies are searched for libraries and headers;
# programs (objdump, python) come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${OVK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Beast's objects pass the section limit of the plain COFF format.
set(CMAKE_C_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")
# Beast code does not assemble at -O0.
set(CMAKE_C_FLAGS_DEBUG_INIT "-Og -g")
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-Og -g")
# Linked -static: the DLLs and programs import only system DLLs (no libstdc++,
# libgcc or winpthread DLL to ship beside them).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# The dependencies built for Windows (scripts/windows-deps.sh).
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OVK_WINDOWS_DEPS)
if(OVK_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${OVK_WINDOWS_DEPS})
endif()
