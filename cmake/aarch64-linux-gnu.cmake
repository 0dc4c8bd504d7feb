# Cross build for linux-arm64 with Debian's aarch64-linux-gnu toolchain and
# the :arm64 multiarch libraries under /usr. TESSELLON_SYSROOT (a cache
# variable) adds a folder of unpacked :arm64 packages that cannot be
# installed beside their amd64 twins (libyaml-cpp-dev is not Multi-Arch: same).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(TESSELLON_SYSROOT "" CACHE PATH "Unpacked :arm64 packages searched before /usr")

set(CMAKE_FIND_ROOT_PATH ${TESSELLON_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
