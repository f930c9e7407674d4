# Run by cpack after it has made the packages (CPACK_POST_BUILD_SCRIPTS).
execute_process(COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/fix-dbgsym.sh" ${CPACK_PACKAGE_FILES}
                COMMAND_ERROR_IS_FATAL ANY)
