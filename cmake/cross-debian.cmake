# Toolchain for Debian's cross compilers (crossbuild-essential-ARCH) with the target's libraries
# installed through multiarch under /usr/lib/<triplet>: no sysroot, the host's own /usr serves.
#   -DCMAKE_TOOLCHAIN_FILE=cmake/cross-debian.cmake -DS2V_DEB_ARCH=arm64|armhf
set(S2V_DEB_ARCH "" CACHE STRING "Debian architecture to build for")
if(S2V_DEB_ARCH STREQUAL "arm64")
  set(s2v_triplet aarch64-linux-gnu)
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(s2v_qemu qemu-aarch64-static)
elseif(S2V_DEB_ARCH STREQUAL "armhf")
  set(s2v_triplet arm-linux-gnueabihf)
  set(CMAKE_SYSTEM_PROCESSOR armv7l)
  set(s2v_qemu qemu-arm-static)
else()
  message(FATAL_ERROR "S2V_DEB_ARCH must be arm64 or armhf, not '${S2V_DEB_ARCH}'")
endif()
# Passed on to the configure runs of try_compile, which see only what is listed here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES S2V_DEB_ARCH)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${s2v_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${s2v_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${s2v_triplet})
# Host tools (moc, the compilers) come from the host; libraries and headers from the target's
# multiarch directories, which CMake finds through CMAKE_LIBRARY_ARCHITECTURE.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${s2v_triplet}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs run under user-mode emulation with the target's loader and libraries as multiarch
# installed them (prefix /). Not the cross toolchain's prefix: its loader is another build of the
# C library than the libc.so.6 the target's packages bring, and with the two mixed the first
# thread a program starts never comes up (pthread_create loops over the loader's stack cache).
set(CMAKE_CROSSCOMPILING_EMULATOR ${s2v_qemu} -L /)
# Tests are listed when ctest runs, not after every link: listing them means starting each test
# program under the emulator.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
