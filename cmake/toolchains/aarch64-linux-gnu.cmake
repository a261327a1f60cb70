# Cross-compiling the static Linux arm64 program with Debian's aarch64-linux-gnu compiler, against
# Debian's arm64 libraries (multiarch) and the static ones that scripts/build-deps.sh builds into
# VELMORA_STATIC_PREFIX. Programs run under qemu-aarch64-static (try_run, ctest).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
