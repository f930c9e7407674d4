# Writes the native build's copy of the module's resources as C++ source:
# the registry scripts byte for byte, the string table (from resource_ids.h)
# and the type library's attributes, read from Lumisect.idl.
#   cmake -DRESOURCE_DIR=... -DOUTPUT=... -P embed-resources.cmake

function(bytes_of file out_var)
    file(READ "${file}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
    set(${out_var} "${hex}" PARENT_SCOPE)
endfunction()

bytes_of("${RESOURCE_DIR}/Lumisect.rgs" script101)
bytes_of("${RESOURCE_DIR}/LumisectPropPage.rgs" script107)

# The library block's attribute list: [ ... ] library Name
file(READ "${RESOURCE_DIR}/Lumisect.idl" idl)
if(NOT idl MATCHES "\\[([^]]*)\\][ \t\r\n]*library[ \t\r\n]+([A-Za-z_0-9]+)")
    message(FATAL_ERROR "Lumisect.idl: no library block")
endif()
set(attrs "${CMAKE_MATCH_1}")
if(NOT attrs MATCHES "uuid\\(([0-9A-Fa-f-]+)\\)")
    message(FATAL_ERROR "Lumisect.idl: library has no uuid")
endif()
string(TOUPPER "${CMAKE_MATCH_1}" libid)
set(major 0)
set(minor 0)
if(attrs MATCHES "version\\(([0-9]+)\\.([0-9]+)\\)")
    set(major ${CMAKE_MATCH_1})
    set(minor ${CMAKE_MATCH_2})
endif()
set(lcid 0)
if(attrs MATCHES "lcid\\(([0-9]+)\\)")
    set(lcid ${CMAKE_MATCH_1})
endif()
set(helpstring "")
if(attrs MATCHES "helpstring\\(\"([^\"]*)\"\\)")
    set(helpstring "${CMAKE_MATCH_1}")
endif()

file(WRITE "${OUTPUT}.tmp" "\
// Generated from src/resources by cmake/embed-resources.cmake; do not edit.
#include \"platform/resources.h\"
#include \"resources/resource_ids.h\"

namespace lumisect::platform {
namespace {

const BYTE kScript101[] = {${script101}};
const BYTE kScript107[] = {${script107}};

// The type library record: id, version, locale, system kind (32-bit
// Windows), flags and help string.
__attribute__((used)) const char kTypeLib[] =
    \"LSXTYPELIB1|{${libid}}|${major}|${minor}|${lcid}|1|0|${helpstring}|END\";

} // namespace

const EmbeddedResource kEmbeddedResources[] = {
    {\"REGISTRY\", IDR_LUMISECT, kScript101, sizeof(kScript101)},
    {\"REGISTRY\", IDR_LUMISECTPROPPAGE, kScript107, sizeof(kScript107)},
    {\"TYPELIB\", 1, reinterpret_cast<const BYTE*>(kTypeLib), sizeof(kTypeLib) - 1},
};
const int kEmbeddedResourceCount = sizeof(kEmbeddedResources) / sizeof(kEmbeddedResources[0]);

#define LUMISECT_EMBED_STRING(id, text) {id, text},
const EmbeddedString kEmbeddedStrings[] = {LUMISECT_STRING_TABLE(LUMISECT_EMBED_STRING)};
const int kEmbeddedStringCount = sizeof(kEmbeddedStrings) / sizeof(kEmbeddedStrings[0]);

} // namespace lumisect::platform
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
