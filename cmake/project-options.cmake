# Language level and warnings shared by every target we own (not by googletest).

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

set(LUMISECT_WARNINGS -Wall -Wextra -Werror)

function(lumisect_target_defaults target)
    target_compile_features(${target} PUBLIC cxx_std_20)
    target_compile_options(${target} PRIVATE
        $<$<COMPILE_LANGUAGE:C,CXX>:${LUMISECT_WARNINGS}>)
endfunction()
