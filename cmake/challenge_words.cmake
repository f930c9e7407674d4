# The twelve words of the challenge answer mix, read from a file and written
# into a header that only its owner can read. Included by the build, and a
# script of its own for tests:
#
#   cmake -DCHALLENGE_FILE=<words file, or empty for the placeholders>
#         -DCHALLENGE_HEADER=<header to write> -P cmake/challenge_words.cmake
#
# Order: for each of the four terms (applied to ~challenge2 and to challenge1
# for the first answer, to ~challenge1 and to challenge2 for the second) its
# multiplier, addend and OR mask. Words are decimal or 0x-prefixed hexadecimal,
# separated by semicolons, commas or white space. No message ever shows a word.

set(LUMISECT_CHALLENGE_PLACEHOLDER "1;0;0;1;0;0;1;0;0;1;0;0")
set(_lumisect_challenge_dir "${CMAKE_CURRENT_LIST_DIR}")

# Parses `text` into `out_var`, the words as a C initializer ("0x1u, 0x0u,
# ..."), or leaves it empty and sets `error_var` to what is wrong.
function(lumisect_parse_challenge_words text out_var error_var)
    set(${out_var} "" PARENT_SCOPE)
    set(${error_var} "" PARENT_SCOPE)
    string(REGEX REPLACE "[ \t\r\n,;]+" ";" _words "${text}")
    string(REGEX REPLACE "^;|;$" "" _words "${_words}")
    list(LENGTH _words _count)
    if(NOT _count EQUAL 12)
        set(${error_var} "there must be exactly twelve words, not ${_count}" PARENT_SCOPE)
        return()
    endif()
    set(_initializer "")
    set(_index 0)
    foreach(_word IN LISTS _words)
        math(EXPR _index "${_index} + 1")
        if(NOT _word MATCHES "^(0[xX][0-9a-fA-F]+|[0-9]+)$")
            set(${error_var} "word ${_index} is not decimal or 0x hexadecimal" PARENT_SCOPE)
            return()
        endif()
        # Leading zeros go first, so that a long spelling of a small value is
        # not taken for one beyond 64 bits.
        string(REGEX REPLACE "^(0[xX])0+([0-9a-fA-F])" "\\1\\2" _word "${_word}")
        string(REGEX REPLACE "^0+([0-9])" "\\1" _word "${_word}")
        string(LENGTH "${_word}" _length)
        set(_fits FALSE)
        if(_length LESS_EQUAL 10)
            math(EXPR _value "${_word}")
            if(_value GREATER_EQUAL 0 AND _value LESS_EQUAL 4294967295)
                set(_fits TRUE)
            endif()
        endif()
        if(NOT _fits)
            set(${error_var} "word ${_index} does not fit in 32 bits" PARENT_SCOPE)
            return()
        endif()
        math(EXPR _hex "${_value}" OUTPUT_FORMAT HEXADECIMAL)
        list(APPEND _initializer "${_hex}u")
    endforeach()
    list(JOIN _initializer ", " _initializer)
    set(${out_var} "${_initializer}" PARENT_SCOPE)
endfunction()

# Reads the words from `file` (the placeholders when it is empty) and writes
# `header`. Stops configuration on a bad file; warns when others may read it.
function(lumisect_write_challenge_header file header)
    if(file STREQUAL "")
        set(_text "${LUMISECT_CHALLENGE_PLACEHOLDER}")
        message(STATUS "Challenge constants: placeholders (answers will not match the host product)")
    else()
        if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
            message(FATAL_ERROR "LUMISECT_CHALLENGE_FILE: ${file} is not a file")
        endif()
        execute_process(COMMAND stat -L -c %a "${file}" OUTPUT_VARIABLE _mode
                        RESULT_VARIABLE _stat_failed OUTPUT_STRIP_TRAILING_WHITESPACE
                        ERROR_QUIET)
        if(NOT _stat_failed AND _mode MATCHES "[4-7][0-7]$|[4-7]$")
            message(WARNING "LUMISECT_CHALLENGE_FILE: ${file} can be read by other users "
                            "(mode ${_mode}); chmod 600 it")
        endif()
        file(READ "${file}" _text)
    endif()
    lumisect_parse_challenge_words("${_text}" LUMISECT_CHALLENGE_WORDS _error)
    if(_error)
        message(FATAL_ERROR "LUMISECT_CHALLENGE_FILE: ${_error}")
    endif()
    # The folder first, owner-only, so that nobody can open the header in the
    # moment between its writing and its permissions.
    get_filename_component(_dir "${header}" DIRECTORY)
    file(MAKE_DIRECTORY "${_dir}")
    file(CHMOD "${_dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    configure_file("${_lumisect_challenge_dir}/challenge_constants.h.in" "${header}"
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE @ONLY)
    file(CHMOD "${header}" PERMISSIONS OWNER_READ OWNER_WRITE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    if(NOT DEFINED CHALLENGE_HEADER)
        message(FATAL_ERROR "usage: cmake -DCHALLENGE_FILE=<file> -DCHALLENGE_HEADER=<header> -P ${CMAKE_CURRENT_LIST_FILE}")
    endif()
    if(NOT DEFINED CHALLENGE_FILE)
        set(CHALLENGE_FILE "")
    endif()
    lumisect_write_challenge_header("${CHALLENGE_FILE}" "${CHALLENGE_HEADER}")
endif()
