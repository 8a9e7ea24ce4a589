# 64-bit ARM routers (Cortex-A53 and later; opkg aarch64_cortex-a53,
# aarch64_generic): Debian's g++-aarch64-linux-gnu, tests under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(Q7_ROUTER_TRIPLET aarch64-linux-gnu)
set(Q7_ROUTER_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-router.cmake)
