#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build_dir=${BUILD_DIR:-build}
werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
generator=()
[[ -f "$build_dir/CMakeCache.txt" ]] || generator=(-G Ninja)
source scripts/compiler_cache.sh
cmake -S . -B "$build_dir" ${generator[@]+"${generator[@]}"} ${launcher[@]+"${launcher[@]}"} \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRBCLI_WERROR="$werror" ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build_dir" -j "$(nproc 2>/dev/null || sysctl -n hw.ncpu)"
ctest --test-dir "$build_dir" -j "$(nproc 2>/dev/null || sysctl -n hw.ncpu)" --output-on-failure ${CTEST_ARGS:-}
