# Reads DRAVOK.dll's export and import tables with objdump:
#  - the exports are exactly the interface's functions defined in the sources
#    (marked DRAVOK_API in include/dravok.h), by their plain names: no
#    leading underscore, no @n suffix, nothing of the run-time libraries;
#  - the imports are system DLLs only: the compiler's run-time is inside.
# Arguments: -DOBJDUMP= -DDLL= -DHEADER= -DSOURCES=<src folder>
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${DLL}")
endif()

if(NOT dump MATCHES "file format pei-i386")
  message(FATAL_ERROR "${DLL} is no 32-bit x86 Windows DLL")
endif()

# The name table: "[Ordinal/Name Pointer] Table", then "\t[   0] CURL_Free"
# lines up to a blank one. Brackets go first: CMake lists treat them apart.
string(REPLACE "[" "<" dump_plain "${dump}")
string(REPLACE "]" ">" dump_plain "${dump_plain}")
string(REGEX MATCH "<Ordinal/Name Pointer> Table\n(\t< *[0-9]+> [^\n]+\n)*" table "${dump_plain}")
string(REGEX MATCHALL "\t< *[0-9]+> [^\n]+" rows "${table}")
set(exported)
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\t< *[0-9]+> " "" name "${row}")
  list(APPEND exported ${name})
endforeach()
list(SORT exported)

file(READ ${HEADER} header)
string(REGEX MATCHALL "DRAVOK_API [^;(]*DRAVOK_CALL ([A-Za-z_]+)\\(" decls "${header}")
file(GLOB_RECURSE sources ${SOURCES}/*.cpp)
set(all_sources "")
foreach(f IN LISTS sources)
  file(READ ${f} text)
  string(APPEND all_sources "${text}")
endforeach()
set(expected)
foreach(decl IN LISTS decls)
  string(REGEX REPLACE ".*DRAVOK_CALL ([A-Za-z_]+)\\($" "\\1" name "${decl}")
  # Declared and defined: a definition names the function after DRAVOK_CALL too.
  string(REGEX MATCH "DRAVOK_CALL[ \n]+${name}\\(" defined "${all_sources}")
  if(defined)
    list(APPEND expected ${name})
  endif()
endforeach()
list(SORT expected)
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "exports differ\n  DLL:      ${exported}\n  expected: ${expected}")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
foreach(line IN LISTS imports)
  string(REGEX REPLACE "DLL Name: " "" dll "${line}")
  string(TOLOWER "${dll}" dll)
  if(NOT dll MATCHES "^(kernel32|msvcrt|user32|advapi32|ws2_32|api-ms-win-.*)\\.dll$")
    message(FATAL_ERROR "DRAVOK.dll imports ${dll}, which is no system DLL")
  endif()
endforeach()
list(LENGTH exported n)
message(STATUS "${n} exports, undecorated; imports: ${imports}")
