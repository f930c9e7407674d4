# The loadable module: liblumisect.so (native) or Lumisect.dll (win32).

set(LUMISECT_EXPORTS_SOURCE "${PROJECT_SOURCE_DIR}/src/server/module_exports.cpp")
set(LUMISECT_RESOURCE_DIR "${PROJECT_SOURCE_DIR}/src/resources")

add_library(lumisect SHARED "${LUMISECT_EXPORTS_SOURCE}")
lumisect_target_defaults(lumisect)
target_link_libraries(lumisect PRIVATE lumisect_core)
# Put the module at the top of the build tree, where tests and scripts expect it.
set_target_properties(lumisect PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}"
    RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}"
    ARCHIVE_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}")

# The type library's system kind follows the module's: a 64-bit library has
# 8-byte slots and registers under 0\win64, beside a 32-bit one's 0\win32.
# (The native build's stand-in record is marked 32-bit, as its DLL twin.)
if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(LUMISECT_TYPELIB_SYSKIND win64)
    set(_widl_names x86_64-w64-mingw32-widl)
    set(_widl_arch -m64)
    set(_wine_windows_dir "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows")
else()
    set(LUMISECT_TYPELIB_SYSKIND win32)
    set(_widl_names i686-w64-mingw32-widl)
    set(_widl_arch -m32)
    set(_wine_windows_dir "/usr/lib/i386-linux-gnu/wine/i386-windows")
endif()

if(NOT WIN32)
    set_target_properties(lumisect PROPERTIES OUTPUT_NAME lumisect)
    # Unresolved symbols should fail the link, not the first dlopen.
    target_link_options(lumisect PRIVATE -Wl,--no-undefined)
    # Only the entry points and the task allocator are visible to hosts.
    set(_map "${LUMISECT_RESOURCE_DIR}/liblumisect.map")
    target_link_options(lumisect PRIVATE "-Wl,--version-script=${_map}")
    set_target_properties(lumisect PROPERTIES LINK_DEPENDS "${_map}")
    set(LUMISECT_MODULE_FILE "${PROJECT_BINARY_DIR}/liblumisect.so")
    return()
endif()

set_target_properties(lumisect PROPERTIES
    OUTPUT_NAME Lumisect
    PREFIX ""
    IMPORT_PREFIX ""
    IMPORT_SUFFIX ".dll.a")
# stdcall exports keep their plain names (no @N).
target_link_options(lumisect PRIVATE -static -Wl,--kill-at -Wl,--enable-stdcall-fixup)
set(LUMISECT_MODULE_FILE "${PROJECT_BINARY_DIR}/Lumisect.dll")

target_sources(lumisect PRIVATE "${LUMISECT_RESOURCE_DIR}/Lumisect.def")

set(_tlb "${PROJECT_BINARY_DIR}/Lumisect.tlb")

find_program(LUMISECT_WIDL NAMES ${_widl_names} widl REQUIRED)
# widl finds stdole2.tlb (for importlib) in Wine's Windows libraries of
# the same bitness.
set(LUMISECT_WIDL_TLB_DIR "${_wine_windows_dir}"
    CACHE PATH "Directory holding stdole2.tlb for widl")
file(GLOB _idl_deps CONFIGURE_DEPENDS "${LUMISECT_RESOURCE_DIR}/*.idl")
set(_widl_tlb "${PROJECT_BINARY_DIR}/Lumisect.widl.tlb")
add_custom_command(
    OUTPUT "${_widl_tlb}"
    COMMAND "${LUMISECT_WIDL}" -t ${_widl_arch}
            -L "${LUMISECT_WIDL_TLB_DIR}"
            -I "${LUMISECT_RESOURCE_DIR}"
            -o "${_widl_tlb}"
            "${LUMISECT_RESOURCE_DIR}/Lumisect.idl"
    DEPENDS ${_idl_deps}
    COMMENT "Compiling type library Lumisect.widl.tlb"
    VERBATIM)
# widl keeps a local copy of IUnknown for the property page class; the
# relinker points that reference into stdole2.tlb and drops the copy. It
# runs under Wine, whose type library writer produces the final file; it
# is built for the module's bitness, since the writer lays out slots for
# the process it runs in.
add_executable(relink_typelib "${PROJECT_SOURCE_DIR}/buildtools/relink-typelib/relink_typelib.cpp")
lumisect_target_defaults(relink_typelib)
# Its COM references are the platform layer's owners.
target_include_directories(relink_typelib PRIVATE "${PROJECT_SOURCE_DIR}/src")
target_link_libraries(relink_typelib PRIVATE oleaut32 ole32 uuid)
string(REPLACE "/" "\\" _widl_tlb_win "Z:${_widl_tlb}")
string(REPLACE "/" "\\" _tlb_win "Z:${_tlb}")
add_custom_command(
    OUTPUT "${_tlb}"
    COMMAND ${CMAKE_COMMAND} -E rm -f "${_tlb}"
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:relink_typelib>
            "${_widl_tlb_win}" "${_tlb_win}"
    DEPENDS "${_widl_tlb}" relink_typelib
    COMMENT "Relinking type library Lumisect.tlb to stdole2.tlb"
    VERBATIM)
target_sources(lumisect PRIVATE "${_tlb}")

set(_rc "${LUMISECT_RESOURCE_DIR}/Lumisect.rc")
target_sources(lumisect PRIVATE "${_rc}")
target_include_directories(lumisect PRIVATE
    $<$<COMPILE_LANGUAGE:RC>:${LUMISECT_RESOURCE_DIR}>
    $<$<COMPILE_LANGUAGE:RC>:${PROJECT_BINARY_DIR}>)
file(GLOB _rc_deps CONFIGURE_DEPENDS
     "${LUMISECT_RESOURCE_DIR}/*.h" "${LUMISECT_RESOURCE_DIR}/*.rgs" "${LUMISECT_RESOURCE_DIR}/*.ico"
     "${LUMISECT_RESOURCE_DIR}/*.manifest")
list(APPEND _rc_deps "${_tlb}" "${LUMISECT_RESOURCE_DIR}/page_dialog.rc")
set_source_files_properties("${_rc}" PROPERTIES OBJECT_DEPENDS "${_rc_deps}")
