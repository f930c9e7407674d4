# What the Windows installers take from this tree, a line a file: kind,
# installed name, built path. The settings page module joins the list where
# the tree builds it.
set(_lumisect_page_line
    "$<$<TARGET_EXISTS:lumisect_page>:module\t$<TARGET_FILE_NAME:lumisect_page>\t$<TARGET_FILE:lumisect_page>\n>")
file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/windows-files.txt"
     CONTENT "module\t$<TARGET_FILE_NAME:lumisect>\t$<TARGET_FILE:lumisect>\n${_lumisect_page_line}typelib\tLumisect.tlb\t${PROJECT_BINARY_DIR}/Lumisect.tlb\n")
