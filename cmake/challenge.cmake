# The challenge words reach the code only through a header generated into the
# build tree from a file named by LUMISECT_CHALLENGE_FILE; the cache and the
# build log hold the file's name, never the words (cmake/challenge_words.cmake).

set(LUMISECT_CHALLENGE_FILE "" CACHE FILEPATH
    "File with the twelve 32-bit words of the challenge answer mix (secret; see README)")

include("${CMAKE_CURRENT_LIST_DIR}/challenge_words.cmake")

# The words themselves were once a cache variable, which left them in
# CMakeCache.txt for every user to read: take them out, and stop unless they
# were the placeholders that an older build tree holds by default.
if(DEFINED CACHE{LUMISECT_CHALLENGE_CONSTANTS} OR DEFINED LUMISECT_CHALLENGE_CONSTANTS)
    lumisect_parse_challenge_words("${LUMISECT_CHALLENGE_CONSTANTS}" _old_words _old_error)
    lumisect_parse_challenge_words("${LUMISECT_CHALLENGE_PLACEHOLDER}" _placeholder_words _unused)
    unset(LUMISECT_CHALLENGE_CONSTANTS CACHE)
    unset(LUMISECT_CHALLENGE_CONSTANTS)
    if(NOT _old_words STREQUAL _placeholder_words)
        message(FATAL_ERROR
            "LUMISECT_CHALLENGE_CONSTANTS is no longer read and has been removed from the "
            "cache: put the twelve words in a file only you can read and pass "
            "-DLUMISECT_CHALLENGE_FILE=<file>")
    endif()
    unset(_old_words)
    unset(_old_error)
    unset(_placeholder_words)
    unset(_unused)
endif()
set(_challenge_header "${PROJECT_BINARY_DIR}/generated/challenge/challenge_constants.h")
lumisect_write_challenge_header("${LUMISECT_CHALLENGE_FILE}" "${_challenge_header}")
if(LUMISECT_CHALLENGE_FILE)
    # A change of the words reconfigures.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${LUMISECT_CHALLENGE_FILE}")
endif()
target_include_directories(lumisect_core PRIVATE "${PROJECT_BINARY_DIR}/generated/challenge")
