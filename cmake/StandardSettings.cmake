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
