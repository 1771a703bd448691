# Warnings for our own targets; -Werror only when asked for (CI does).
add_library(rbcli_warnings INTERFACE)
target_compile_options(rbcli_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(RBCLI_WERROR)
  target_compile_options(rbcli_warnings INTERFACE -Werror)
endif()

if(RBCLI_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# LLVM's libc++ in place of the platform's C++ library: Apple's toolchain
# ships it, so a Linux build with it finds what only Apple's would. Every C++
# library linked must then be built with it too: fmt is used header-only, and
# GoogleTest is built from its source (RBCLI_GTEST_SOURCE, tests/CMakeLists.txt).
if(RBCLI_LIBCXX)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "RBCLI_LIBCXX needs clang: -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-stdlib=libc++>)
  add_link_options(-stdlib=libc++)
endif()

# ThreadSanitizer cannot share a build with AddressSanitizer. It sees our
# code and what the C++ library's headers put in it; the system's SQLite,
# OpenSSL and ICU are not instrumented: their own accesses go unseen, their
# locks are seen through the pthread calls it intercepts, and an object one
# of them hands out after a lazy, internally ordered set-up can look raced
# (see path_match.cpp). Nothing is suppressed.
if(RBCLI_TSAN)
  if(RBCLI_SANITIZE OR RBCLI_FUZZ)
    message(FATAL_ERROR "RBCLI_TSAN cannot be combined with RBCLI_SANITIZE or RBCLI_FUZZ")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
