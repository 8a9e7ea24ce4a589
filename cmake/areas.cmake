# One static library per area; sources are every .cpp in the area's folder.
#
# The areas no packet passes through (manifest checks, ip/nft commands, the
# panel, the entry and bring-up) may be compiled for size instead of speed:
# the router builds set Q7_COLD_COMPILE_OPTIONS=-Os, which takes about a
# third off their code, where flash is what a router lacks.
set(Q7_COLD_AREAS q7_authority q7_netcfg q7_panel q7_app)
set(Q7_COLD_COMPILE_OPTIONS "" CACHE STRING "extra compile options for the areas off the packet path")
set(Q7_WARNINGS -Wall -Wextra -Werror)

function(q7_area name dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${dir}/*.cpp)
  list(FILTER _srcs EXCLUDE REGEX "/src/app/main/")
  if(Q7_EXCLUDED_SOURCES)
    list(REMOVE_ITEM _srcs ${Q7_EXCLUDED_SOURCES})  # implementations not chosen (variants.cmake)
  endif()
  # The panel's update task and page are libraries of their own.
  list(FILTER _srcs EXCLUDE REGEX "/src/panel/(update\\.cpp|page/)")
  if(NOT _srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARGN})
    return()
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${Q7_WARNINGS})
  if(name IN_LIST Q7_COLD_AREAS)
    target_compile_options(${name} PRIVATE ${Q7_COLD_COMPILE_OPTIONS})
  endif()
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# Unit tests of one area: every .cpp under tests/unit/<area>/ in one binary.
include(GoogleTest)
function(q7_unit_tests area)
  file(GLOB _srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/unit/${area}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(unit_${area} ${_srcs})
  target_include_directories(unit_${area} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(unit_${area} PRIVATE ${Q7_WARNINGS} ${Q7_TEST_COMPILE_OPTIONS})
  target_link_libraries(unit_${area} PRIVATE ${ARGN} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(unit_${area} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endfunction()
