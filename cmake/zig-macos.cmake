# Cross-compiling for macOS with Zig's clang and its bundled libc++ and macOS
# headers (scripts/build_macos.sh sets this up). Expects
#   RBCLI_ZIG_TOOLS  a folder with the wrappers cc, c++, ar and ranlib, which
#                    run Zig for one target (aarch64-macos.11.0, say)
#   RBCLI_MACOS_ARCH arm64 or x86_64
#   RBCLI_DEPS_PREFIXES  the folders where the dependencies built for that
#                    target are installed; nothing is searched for elsewhere,
#                    so the build host's libraries and headers stay out.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${RBCLI_MACOS_ARCH})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RBCLI_ZIG_TOOLS RBCLI_MACOS_ARCH RBCLI_DEPS_PREFIXES)

set(CMAKE_C_COMPILER ${RBCLI_ZIG_TOOLS}/cc)
set(CMAKE_CXX_COMPILER ${RBCLI_ZIG_TOOLS}/c++)
set(CMAKE_AR ${RBCLI_ZIG_TOOLS}/ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${RBCLI_ZIG_TOOLS}/ranlib CACHE FILEPATH "" FORCE)

# The target triple carries the architecture and the minimum macOS version;
# there is no SDK folder, Zig brings the headers.
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)

set(CMAKE_FIND_ROOT_PATH ${RBCLI_DEPS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH ${RBCLI_DEPS_PREFIXES})

# Test programs cannot run here: GoogleTest lists their tests when CTest
# runs them, not after linking.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
