# Builds for Debian's arm64 on another Debian machine, with the release's own
# cross compilers (crossbuild-essential-arm64) and the arm64 builds of the
# libraries installed beside the machine's own (multiarch, under
# /usr/lib/aarch64-linux-gnu): no sysroot, nothing downloaded.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Programs built here (a test's, CMake's own checks) run under user-mode
# emulation; qemu-aarch64 finds the arm64 loader and libraries where
# multiarch puts them.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)

# Debian's name for the architecture: dpkg-buildflags' flags and the
# packages' Architecture are arm64's.
set(VORL_DEBIAN_ARCHITECTURE arm64)
