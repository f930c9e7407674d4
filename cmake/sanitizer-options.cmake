# Read by ctest before it runs any test (a TEST_INCLUDE_FILES script): puts
# the sanitizers' options of scripts/sanitizer-options.env into ctest's own
# environment, which every test inherits, unless the environment has them.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../scripts/sanitizer-options.env" _lumisect_options
     REGEX "^[A-Z_]+=")
foreach(_line IN LISTS _lumisect_options)
    string(REGEX MATCH "^([A-Z_]+)=(.*)$" _match "${_line}")
    if(NOT DEFINED ENV{${CMAKE_MATCH_1}})
        set(ENV{${CMAKE_MATCH_1}} "${CMAKE_MATCH_2}")
    endif()
endforeach()
