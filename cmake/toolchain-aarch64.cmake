# Cross build for 64-bit ARM routers with Debian's cross toolchain
# (g++-aarch64-linux-gnu) and the arm64 multiarch -dev packages
# (dpkg --add-architecture arm64; scripts/install-deps installs them).
# Usually together with -DQ7_STATIC=ON -DQ7_TOOLS=OFF
# (scripts/build-router does this). Tests run under qemu-aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_STRIP aarch64-linux-gnu-strip)
# Multiarch: the arm64 libraries sit beside the host's under /usr.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

find_program(Q7_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(Q7_QEMU_AARCH64)
  # Test discovery at build time and ctest run the test programs through it.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${Q7_QEMU_AARCH64})
endif()
