# Cross-build for linux/arm64 on a Debian amd64 machine (`make build ARCH=arm64`): Debian's cross
# compilers (crossbuild-essential-arm64) and the :arm64 packages of the libraries, which multiarch
# keeps under /usr/lib/aarch64-linux-gnu beside the machine's own. Code generators (protoc and the
# gRPC plugin) are the machine's; test programs run under qemu-aarch64-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# pkgconf under its target name reads the arm64 .pc files only.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")
find_program(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
