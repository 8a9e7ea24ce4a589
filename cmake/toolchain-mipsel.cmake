# Little-endian MIPS32 routers (MT7621 and friends, 24Kc/1004Kc; opkg
# mipsel_24kc): Debian's g++-mipsel-linux-gnu (MIPS32r2, o32). Debian's
# mipsel is hard-float; an FPU-less router's kernel emulates the few
# floating-point instructions the program executes off the packet path.
# Tests under qemu-mipsel.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(Q7_ROUTER_TRIPLET mipsel-linux-gnu)
set(Q7_ROUTER_QEMU qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-router.cmake)
