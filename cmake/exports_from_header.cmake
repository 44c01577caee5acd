# Writes the linker's version script of libVXN_DPP.so.1 from the public header:
# every function the header declares with VXN_API is exported, nothing else
# (plus the Python 2 module's init function, which lives in the library).
#   cmake -DHEADER=VXN_DPP.h -DOUTPUT=exports.map -P exports_from_header.cmake
file(STRINGS "${HEADER}" declarations REGEX "^VXN_API ")
set(names "")
foreach(line IN LISTS declarations)
    if(line MATCHES "^VXN_API [^(]*[ *]([A-Za-z_][A-Za-z0-9_]*)\\(")
        list(APPEND names "${CMAKE_MATCH_1}")
    endif()
endforeach()
list(LENGTH names count)
if(count EQUAL 0)
    message(FATAL_ERROR "no VXN_API function found in ${HEADER}")
endif()
set(text "/* Written by the build from VXN_DPP.h: the C interface and nothing else. */\n{\n  global:\n")
foreach(name IN LISTS names)
    string(APPEND text "    ${name};\n")
endforeach()
string(APPEND text "    /* The Python 2 module's init function, when the module is built in. */\n")
string(APPEND text "    initVXN_DPP;\n  local:\n    *;\n};\n")
# Rewritten only when it changes, so that an unrelated edit of the header
# does not relink the library.
if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" previous)
    if(previous STREQUAL text)
        return()
    endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
