# What both mingw-w64 cross builds share; the toolchain file of each sets
# LUMISECT_MINGW_TRIPLE and CMAKE_SYSTEM_PROCESSOR first. The -posix compilers
# are required: the -win32 thread model has no std::thread or std::mutex.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${LUMISECT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LUMISECT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LUMISECT_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${LUMISECT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Link the toolchain runtime (libgcc, libstdc++, winpthread) statically so the
# binaries need only system DLLs, under Wine as on a real host.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Tests and test discovery run under Wine in a prefix private to this build
# tree, of the build's own architecture (a prefix's is fixed when it is made).
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;--arch;${LUMISECT_WINE_ARCH};--prefix;${CMAKE_BINARY_DIR}/wineprefix")
