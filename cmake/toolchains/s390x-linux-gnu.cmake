# Cross build for 64-bit IBM Z (big-endian) with Debian's
# g++-s390x-linux-gnu; the tests run under qemu-user. Linked statically, so
# that the emulator needs no target sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(VEMO_CROSS_TRIPLE s390x-linux-gnu)
set(VEMO_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-qemu.cmake)
