# What the Linux cross toolchains share: the triple's compilers (C too, for
# GoogleTest's project and the C example), libraries only from the triple's
# own root, static programs, and qemu-user (or qemu-user-static) to run
# them: CTest and gtest_discover_tests go through the emulator.
set(CMAKE_C_COMPILER ${VEMO_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VEMO_CROSS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${VEMO_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
find_program(VEMO_QEMU_PROGRAM NAMES ${VEMO_QEMU} ${VEMO_QEMU}-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VEMO_QEMU_PROGRAM})
