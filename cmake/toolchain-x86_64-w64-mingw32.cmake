# 64-bit Windows cross build with mingw-w64.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(LUMISECT_MINGW_TRIPLE x86_64-w64-mingw32)
set(LUMISECT_WINE_ARCH win64)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-toolchain.cmake")
