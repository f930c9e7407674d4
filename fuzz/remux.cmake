# The remuxing target links the tool's media code and the system FFmpeg
# libraries; its seed corpus is made at build time with ffmpeg.
if(TARGET fuzz_remux)
    target_link_libraries(fuzz_remux PRIVATE lumisect_host_media lumisect_host lumisect_host_core)
    set(_corpus "${LUMISECT_FUZZ_CORPUS_remux}")
    add_custom_command(
        OUTPUT "${_corpus}/.made"
        COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/make_remux_corpus.sh" "${_corpus}"
        DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/make_remux_corpus.sh"
        COMMENT "Making the remux fuzz corpus"
        VERBATIM)
    add_custom_target(fuzz_remux_corpus DEPENDS "${_corpus}/.made")
    add_dependencies(fuzz_remux fuzz_remux_corpus)
    if(TEST FuzzReplay.remux)
        set_tests_properties(FuzzReplay.remux PROPERTIES ENVIRONMENT
            "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/remux.supp")
    endif()
endif()
