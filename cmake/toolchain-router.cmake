# The part every router toolchain file shares: Debian's cross g++ for
# Q7_ROUTER_TRIPLET (with Q7_ROUTER_FLAGS), the target's libraries from the private tree that
# scripts/router-sysroot unpacks (Q7_SYSROOT; scripts/build-router passes
# <build dir>/sysroot), and the tests run under Q7_ROUTER_QEMU.
# Usually together with -DQ7_STATIC=ON -DQ7_TOOLS=OFF (scripts/build-router).
#
# The tree holds only the -dev packages of the libraries we link; the C
# library and libstdc++ come with the cross toolchain itself. So the compiler
# keeps its own sysroot and the tree is searched first: CMake looks for
# libraries there only, for headers and CMake packages there first (then the
# host, for architecture-independent ones such as nlohmann/json).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${Q7_ROUTER_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${Q7_ROUTER_TRIPLET}-g++)
set(CMAKE_STRIP ${Q7_ROUTER_TRIPLET}-strip)
set(CMAKE_LIBRARY_ARCHITECTURE ${Q7_ROUTER_TRIPLET})

if(NOT Q7_SYSROOT)
  message(FATAL_ERROR "Q7_SYSROOT: the target libraries' tree is not set (scripts/build-router sets it)")
endif()
if(NOT EXISTS ${Q7_SYSROOT}/.q7-sysroot)
  message(FATAL_ERROR "${Q7_SYSROOT}: no target libraries (scripts/router-sysroot fills it)")
endif()
# try_compile projects read this file again and need the same tree.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES Q7_SYSROOT)

set(CMAKE_FIND_ROOT_PATH ${Q7_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${Q7_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR} "${Q7_SYSROOT}/usr/lib/${Q7_ROUTER_TRIPLET}/pkgconfig:${Q7_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
# The tree's headers before anything the compiler would find on the host
# (its /usr/include, and for some triplets /usr/include/<triplet>, where
# another version of the same library may sit).
set(_q7_sysroot_includes "-isystem ${Q7_SYSROOT}/usr/include/${Q7_ROUTER_TRIPLET} -isystem ${Q7_SYSROOT}/usr/include")
set(CMAKE_C_FLAGS_INIT "${Q7_ROUTER_FLAGS} ${_q7_sysroot_includes}")
set(CMAKE_CXX_FLAGS_INIT "${Q7_ROUTER_FLAGS} ${_q7_sysroot_includes}")

find_program(Q7_QEMU NAMES ${Q7_ROUTER_QEMU}-static ${Q7_ROUTER_QEMU})
if(Q7_QEMU)
  # Test discovery at build time and ctest run the test programs through it.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${Q7_QEMU})
endif()
