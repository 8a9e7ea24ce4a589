# lwIP and cpp-httplib from their Debian sources (scripts/fetch-router-sources)
# for the static build: Debian ships both only as shared libraries. They take
# the target names the host build gets from pkg-config (PkgConfig::LWIP,
# PkgConfig::HTTPLIB), so the areas link them the same way on every build.
#
# Q7_THIRD_PARTY_SOURCES: the directory fetch-router-sources filled; a static
# build defaults to <build dir>/third-party and fetches into it when empty.
if(Q7_STATIC)
  set(_q7_tp_default ${CMAKE_BINARY_DIR}/third-party)
else()
  set(_q7_tp_default "")
endif()
set(Q7_THIRD_PARTY_SOURCES ${_q7_tp_default} CACHE PATH
    "lwIP and cpp-httplib sources from scripts/fetch-router-sources (empty: the system's shared libraries)")

if(Q7_THIRD_PARTY_SOURCES)
  set(_tp ${Q7_THIRD_PARTY_SOURCES})
  if(NOT EXISTS ${_tp}/lwip/.q7-unpacked OR NOT EXISTS ${_tp}/cpp-httplib/.q7-unpacked)
    execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/fetch-router-sources ${_tp} RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "scripts/fetch-router-sources ${_tp} failed")
    endif()
  endif()

  # lwIP as Debian builds it (its lib/CMakeLists.txt): the core without the
  # apps plus Debian's Unix port, with Debian's lwipopts.h. The source lists
  # are the part of lwIP's Filelists.cmake before its generated header and
  # documentation targets.
  set(LWIP_DIR ${_tp}/lwip)
  file(READ ${LWIP_DIR}/src/Filelists.cmake _lists)
  string(FIND "${_lists}" "# Generate lwip/init.h" _cut)
  if(_cut LESS 0)
    message(FATAL_ERROR "${LWIP_DIR}/src/Filelists.cmake: unexpected layout")
  endif()
  string(SUBSTRING "${_lists}" 0 ${_cut} _lists)
  file(WRITE ${CMAKE_BINARY_DIR}/lwip-filelists.cmake "${_lists}")
  include(${CMAKE_BINARY_DIR}/lwip-filelists.cmake)
  include(${LWIP_DIR}/port/Filelists.cmake)
  add_library(q7_lwip STATIC ${lwipnoapps_SRCS} ${lwipportunix_SRCS})
  target_include_directories(q7_lwip SYSTEM PUBLIC ${LWIP_DIR}/src/include ${LWIP_DIR}/port/include)
  target_link_libraries(q7_lwip PUBLIC Threads::Threads)
  add_library(PkgConfig::LWIP ALIAS q7_lwip)

  # cpp-httplib header-only. The panel serves plain HTTP, so no TLS or
  # compression support; poll() as in Debian's build of the library.
  add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED GLOBAL)
  set_target_properties(PkgConfig::HTTPLIB PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${_tp}/cpp-httplib
    INTERFACE_COMPILE_DEFINITIONS CPPHTTPLIB_USE_POLL
    INTERFACE_LINK_LIBRARIES Threads::Threads)
endif()
