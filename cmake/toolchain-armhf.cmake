# 32-bit ARM routers (ARMv7: Cortex-A7/A9, IPQ40xx; opkg
# arm_cortex-a7_neon-vfpv4, arm_cortex-a9_vfpv3-d16): Debian's
# g++-arm-linux-gnueabihf, whose default (ARMv7-A, Thumb-2, VFPv3-D16, no
# NEON) is what Debian's armhf libraries are built for and runs on both.
# Tests under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(Q7_ROUTER_TRIPLET arm-linux-gnueabihf)
set(Q7_ROUTER_QEMU qemu-arm)
# GCC notes on every std::span argument that its ARM calling convention
# changed in GCC 7; everything here is built by the one compiler.
set(Q7_ROUTER_FLAGS -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-router.cmake)
