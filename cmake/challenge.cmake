# The twelve words of the challenge answer mix, shared in secret with the host
# product. They reach the code only through a header generated into the build
# tree; nothing here prints them.
#
# Order: for each of the four terms (applied to ~challenge2 and to challenge1
# for the first answer, to ~challenge1 and to challenge2 for the second) its
# multiplier, addend and OR mask. Words are decimal or 0x-prefixed hexadecimal,
# separated by semicolons, commas or white space.

set(_lumisect_challenge_placeholder
    "1;0;0;1;0;0;1;0;0;1;0;0")
set(LUMISECT_CHALLENGE_CONSTANTS "${_lumisect_challenge_placeholder}" CACHE STRING
    "Twelve 32-bit words of the challenge answer mix (secret; see README)")
mark_as_advanced(LUMISECT_CHALLENGE_CONSTANTS)

string(REGEX REPLACE "[ \t\r\n,;]+" ";" _words "${LUMISECT_CHALLENGE_CONSTANTS}")
string(REGEX REPLACE "^;|;$" "" _words "${_words}")
list(LENGTH _words _count)
if(NOT _count EQUAL 12)
    message(FATAL_ERROR "LUMISECT_CHALLENGE_CONSTANTS must hold exactly twelve words")
endif()

set(LUMISECT_CHALLENGE_WORDS "")
foreach(_word IN LISTS _words)
    if(NOT _word MATCHES "^(0[xX][0-9a-fA-F]+|[0-9]+)$")
        message(FATAL_ERROR
            "LUMISECT_CHALLENGE_CONSTANTS: every word must be decimal or 0x hexadecimal")
    endif()
    # Drop leading zeros so that long spellings of small values are not
    # mistaken for values beyond 64 bits.
    string(REGEX REPLACE "^(0[xX])0+([0-9a-fA-F])" "\\1\\2" _word "${_word}")
    string(REGEX REPLACE "^0+([0-9])" "\\1" _word "${_word}")
    string(LENGTH "${_word}" _length)
    if(_length GREATER 10)
        message(FATAL_ERROR "LUMISECT_CHALLENGE_CONSTANTS: every word must fit in 32 bits")
    endif()
    math(EXPR _value "${_word}")
    if(_value LESS 0 OR _value GREATER 4294967295)
        message(FATAL_ERROR "LUMISECT_CHALLENGE_CONSTANTS: every word must fit in 32 bits")
    endif()
    math(EXPR _hex "${_value}" OUTPUT_FORMAT HEXADECIMAL)
    string(APPEND LUMISECT_CHALLENGE_WORDS "${_hex}u, ")
endforeach()

if(_words STREQUAL _lumisect_challenge_placeholder)
    message(STATUS "Challenge constants: placeholders (answers will not match the host product)")
endif()

set(_challenge_dir "${PROJECT_BINARY_DIR}/generated/challenge")
configure_file("${CMAKE_CURRENT_LIST_DIR}/challenge_constants.h.in"
               "${_challenge_dir}/challenge_constants.h"
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE @ONLY)
target_include_directories(lumisect_core PRIVATE "${_challenge_dir}")

unset(LUMISECT_CHALLENGE_WORDS)
unset(_words)
unset(_word)
unset(_value)
unset(_hex)
