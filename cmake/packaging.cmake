# Installing for other hosts (the public header and its pkg-config file), the
# header's tests, and Debian packages made with CPack:
#   lumisect               the tool, the module, the tool's media plug-in, the
#                          header and the pkg-config file
#   gstreamer1.0-lumisect  the GStreamer plug-in; it loads the module with
#                          dlopen, which dpkg-shlibdeps cannot see, so it
#                          depends on lumisect by name
#   lumisect-mlt           the MLT module with its filter metadata and the
#                          Kdenlive effect file; it too loads the module with
#                          dlopen, so it depends on lumisect by name
#   obs-lumisect           the OBS Studio module with its locale; the same
#                          by name, and on obs-studio, which it enhances
# Binaries in the packages are stripped; their debugging information goes to
# -dbgsym packages (.ddeb), as Debian's own packages do.
# Native only.

include(GNUInstallDirs)

install(FILES "${PROJECT_SOURCE_DIR}/include/lumisect/lumisect.h"
              "${PROJECT_SOURCE_DIR}/include/lumisect/lumisect_ids.h"
              "${PROJECT_SOURCE_DIR}/include/lumisect/lumisect.hpp"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/lumisect" COMPONENT runtime)

set(_pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
file(RELATIVE_PATH LUMISECT_PC_TO_PREFIX "/prefix/${_pc_dir}" "/prefix")
configure_file("${PROJECT_SOURCE_DIR}/cmake/lumisect.pc.in"
               "${PROJECT_BINARY_DIR}/generated/lumisect.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/generated/lumisect.pc" DESTINATION "${_pc_dir}"
        COMPONENT runtime)

# ---- the header's tests ------------------------------------------------------
if(BUILD_TESTING AND TARGET lumisect_host_core)
    find_package(GTest CONFIG REQUIRED)
    include(GoogleTest)
    set(_tests "${PROJECT_SOURCE_DIR}/tests/header")
    # The C side proves the header is plain C; the C++ side sees the module.
    add_executable(lumisect_header_tests "${_tests}/header_test.cpp" "${_tests}/header_view.c")
    lumisect_target_defaults(lumisect_header_tests)
    set_source_files_properties("${_tests}/header_view.c" PROPERTIES
        COMPILE_OPTIONS "-std=c99;-pedantic")
    target_include_directories(lumisect_header_tests PRIVATE
        "${PROJECT_SOURCE_DIR}/include" "${PROJECT_SOURCE_DIR}/tests" "${_tests}")
    target_link_libraries(lumisect_header_tests PRIVATE lumisect_host_core GTest::gtest_main)
    add_dependencies(lumisect_header_tests lumisect)
    target_compile_definitions(lumisect_header_tests PRIVATE
        "LUMISECT_IDL_FILE=\"${PROJECT_SOURCE_DIR}/src/resources/Lumisect.idl\""
        "LUMISECT_MODULE_FILE=\"${LUMISECT_MODULE_FILE}\"")
    gtest_discover_tests(lumisect_header_tests
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS header)
endif()

# ---- the manual page, copyright and changelog of each package ----------------
# The page is made from the tool's --help at build time, with the sections
# --help does not hold; gzip -n keeps it the same from build to build.
# string(TIMESTAMP) takes SOURCE_DATE_EPOCH where it is set.
string(TIMESTAMP _lumisect_date "%Y-%m-%d" UTC)
string(TIMESTAMP _lumisect_changelog_date "%a, %d %b %Y 00:00:00 +0000" UTC)
if(TARGET lumisect_tool)
    find_program(LUMISECT_PYTHON python3 REQUIRED)
    set(_man "${PROJECT_BINARY_DIR}/generated/lumisect.1")
    set(_sections "${PROJECT_SOURCE_DIR}/tools/lumisect/lumisect.1.sections")
    add_custom_command(
        OUTPUT "${_man}.gz"
        COMMAND "${LUMISECT_PYTHON}" "${PROJECT_SOURCE_DIR}/cmake/help-to-man.py"
                "$<TARGET_FILE:lumisect_tool>" "${PROJECT_VERSION}" "${_lumisect_date}"
                "${_sections}" "${_man}"
        COMMAND gzip -9nf "${_man}"
        DEPENDS lumisect_tool "${PROJECT_SOURCE_DIR}/cmake/help-to-man.py" "${_sections}"
        COMMENT "Making the manual page lumisect.1 from lumisect --help"
        VERBATIM)
    add_custom_target(lumisect_man_page ALL DEPENDS "${_man}.gz")
    install(FILES "${_man}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT runtime)
endif()

# Every package carries the copyright file and a changelog under its own name.
foreach(_pair IN ITEMS "runtime:lumisect" "gstreamer:gstreamer1.0-lumisect" "mlt:lumisect-mlt"
                      "obs:obs-lumisect")
    string(REPLACE ":" ";" _pair "${_pair}")
    list(GET _pair 0 _component)
    list(GET _pair 1 _package)
    set(_doc "${CMAKE_INSTALL_DATADIR}/doc/${_package}")
    install(FILES "${PROJECT_SOURCE_DIR}/cmake/copyright" DESTINATION "${_doc}"
            COMPONENT "${_component}")
    set(_changelog "${PROJECT_BINARY_DIR}/generated/${_package}/changelog")
    string(CONCAT _text "${_package} (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
           "  * Built from the Lumisect source tree.\n\n"
           " -- Lumisect maintainers <maintainers@lumisect.invalid>  ${_lumisect_changelog_date}\n")
    # Rewritten only when it changes, so that the package is not rebuilt for nothing.
    file(CONFIGURE OUTPUT "${_changelog}" CONTENT "${_text}" @ONLY)
    add_custom_command(
        OUTPUT "${_changelog}.gz"
        COMMAND gzip -9nkf "${_changelog}"
        DEPENDS "${_changelog}"
        VERBATIM)
    add_custom_target("lumisect_changelog_${_component}" ALL DEPENDS "${_changelog}.gz")
    install(FILES "${_changelog}.gz" DESTINATION "${_doc}" RENAME changelog.gz
            COMPONENT "${_component}")
endforeach()

# ---- Debian packages ---------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumisect)
set(CPACK_PACKAGE_VENDOR "Lumisect")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Lumisect maintainers <maintainers@lumisect.invalid>")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "lumisect")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
# The -dbgsym step strips the binaries; stripping before it would lose the
# debugging information.
set(CPACK_STRIP_FILES OFF)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime gstreamer mlt)
if(TARGET obslumisect)
    list(APPEND CPACK_COMPONENTS_ALL obs)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME lumisect)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION video)
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "Video effect that posterizes the luma of YUY2 frames\n"
    "The effect module liblumisect.so (a COM-style in-process server), the lumisect\n"
    "command-line tool with its media plug-in, and a C header with a pkg-config\n"
    "file for other hosts.")

# dpkg runs ldconfig through its trigger, once for all packages, rather than
# from maintainer scripts.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/cmake/debian/triggers")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
install(FILES "${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides" RENAME lumisect
        COMPONENT runtime)
# The -dbgsym packages' md5sums and doc folder, mended.
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/debian/post-build.cmake")

set(CPACK_DEBIAN_GSTREAMER_PACKAGE_NAME gstreamer1.0-lumisect)
set(CPACK_DEBIAN_GSTREAMER_PACKAGE_SECTION video)
set(CPACK_DEBIAN_GSTREAMER_PACKAGE_DEPENDS "lumisect (= ${PROJECT_VERSION})")
string(CONCAT CPACK_DEBIAN_GSTREAMER_DESCRIPTION
    "GStreamer element posterizing the luma of YUY2 video\n"
    "The lumisect element runs packed YUY2 video in place through the Lumisect\n"
    "effect module.")

set(CPACK_DEBIAN_MLT_PACKAGE_NAME lumisect-mlt)
set(CPACK_DEBIAN_MLT_PACKAGE_SECTION video)
set(CPACK_DEBIAN_MLT_PACKAGE_DEPENDS "lumisect (= ${PROJECT_VERSION})")
string(CONCAT CPACK_DEBIAN_MLT_DESCRIPTION
    "MLT filter posterizing the luma of YUY2 video, for Kdenlive and Shotcut\n"
    "The lumisect filter runs MLT's packed 4:2:2 images in place through the\n"
    "Lumisect effect module; with its MLT metadata and a Kdenlive effect file.")

set(CPACK_DEBIAN_OBS_PACKAGE_NAME obs-lumisect)
set(CPACK_DEBIAN_OBS_PACKAGE_SECTION video)
set(CPACK_DEBIAN_OBS_PACKAGE_DEPENDS "lumisect (= ${PROJECT_VERSION}), obs-studio (>= 29)")
set(CPACK_DEBIAN_OBS_PACKAGE_ENHANCES "obs-studio")
string(CONCAT CPACK_DEBIAN_OBS_DESCRIPTION
    "OBS Studio filter posterizing the luma of webcam and capture video
"
    "The Lumisect async video filter runs the frames of webcams, captures and
"
    "media sources in place through the Lumisect effect module: YUY2 and YVYU
"
    "whole, other 8-bit Y'CbCr formats by their luma alone.")

include(CPack)
