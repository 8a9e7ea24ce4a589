# Fails when the wolfSSL archive defines a global symbol that another library
# of the same static link defines too (OpenSSL above all: wolfSSL's
# OpenSSL-style layer has functions under OpenSSL's names). The linker takes
# whichever comes first, silently where the other object is not pulled in
# for something else, and OpenSSL would end up calling wolfSSL.
#
#   cmake -DNM=nm -DLIB=libq7_wolfssl.a -DOTHERS=libssl.a,libcrypto.a -P check_symbols.cmake
function(defined_symbols file out)
  set(_flags -g --defined-only)
  if(file MATCHES "\\.so")
    list(APPEND _flags -D)
  endif()
  execute_process(COMMAND ${NM} ${_flags} ${file} OUTPUT_VARIABLE _text ERROR_QUIET RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${file} failed")
  endif()
  # Lines "address type name": keep the names of code and data.
  string(REGEX MATCHALL "[ \t][TDRBVW][ \t][A-Za-z_][A-Za-z0-9_]*" _lines "${_text}")
  list(TRANSFORM _lines REPLACE "^[ \t][A-Z][ \t]" "")
  set(${out} ${_lines} PARENT_SCOPE)
endfunction()

string(REPLACE "," ";" OTHERS "${OTHERS}")
defined_symbols(${LIB} _ours)
set(_theirs ";")
foreach(f IN LISTS OTHERS)
  defined_symbols(${f} _s)
  list(JOIN _s ";" _joined)
  string(APPEND _theirs "${_joined};")
endforeach()
list(REMOVE_DUPLICATES _ours)
set(_clash "")
foreach(sym IN LISTS _ours)
  string(FIND "${_theirs}" ";${sym};" _at)
  if(_at GREATER -1)
    list(APPEND _clash ${sym})
  endif()
endforeach()
if(_clash)
  list(JOIN _clash " " _clash)
  message(FATAL_ERROR "wolfSSL defines symbols of other libraries in the link: ${_clash} "
                      "(rename them in cmake/third_party.cmake)")
endif()
