# 32-bit Windows cross build with mingw-w64.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(LUMISECT_MINGW_TRIPLE i686-w64-mingw32)
set(LUMISECT_WINE_ARCH win32)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-toolchain.cmake")
