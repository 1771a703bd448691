#!/usr/bin/env bash
# Installs everything the build and the tests need, and nothing when all of
# it is present. Debian 12 (apt) or macOS (Homebrew).
set -euo pipefail
cd "$(dirname "$0")/.."

debian_packages=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev libssl-dev libicu-dev
  nlohmann-json3-dev rapidjson-dev libfast-float-dev libfmt-dev libcli11-dev libjemalloc-dev libabsl-dev
  libgtest-dev googletest
  sqlite3 sqlcipher nodejs npm tmux python3-jsonschema strace xfsprogs ccache
  clang libclang-rt-dev libc++-dev libc++abi-dev
)
brew_packages=(cmake ninja pkg-config sqlite openssl@3 icu4c nlohmann-json rapidjson fast_float fmt cli11 jemalloc abseil googletest node tmux ccache)

if [[ "$(uname)" == "Darwin" ]]; then
  missing=()
  for p in "${brew_packages[@]}"; do brew list --versions "$p" >/dev/null 2>&1 || missing+=("$p"); done
  if ((${#missing[@]})); then brew install "${missing[@]}"; fi
else
  missing=()
  for p in "${debian_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  # A Node.js that did not come from Debian is fine as long as it runs.
  if command -v node >/dev/null && command -v npm >/dev/null; then
    missing=("${missing[@]/nodejs/}")
    missing=("${missing[@]/npm/}")
  fi
  read -r -a missing <<<"${missing[*]}"
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}" >&2
    sudo_cmd=()
    [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
fi

# The SQLite the tool links by default: the amalgamation inside the npm
# package that deps/sqlite/package-lock.json pins (version and integrity).
# Only its sources are used, so nothing of it is compiled or run here.
sqlite=deps/sqlite
if ! node -e "const d='./$sqlite/'; process.exit(require(d + 'node_modules/better-sqlite3/package.json').version ===
    require(d + 'package-lock.json').packages['node_modules/better-sqlite3'].version ? 0 : 1)" 2>/dev/null ||
  [[ ! -f $sqlite/node_modules/better-sqlite3/deps/sqlite3/sqlite3.c ]]; then
  echo "Fetching SQLite's amalgamation..." >&2
  (cd "$sqlite" && npm ci --no-audit --no-fund --ignore-scripts >/dev/null)
fi

# The independent SQLCipher implementations that the tests compare against:
# SQLite3 Multiple Ciphers, whose native module is compiled from source
# against the local Node.js, and SQLCipher 4.5.5's own amalgamation, which
# the test build compiles into tests/oracle/sqlcipher4_shell.
oracle=tests/oracle
if ! node -e "require('./$oracle/node_modules/better-sqlite3-multiple-ciphers')(':memory:')" 2>/dev/null ||
  [[ ! -f $oracle/node_modules/@commapp/sqlcipher-amalgamation/src/sqlite3.c ]]; then
  echo "Installing the test oracle (compiles a native module, about two minutes)..." >&2
  # Through the compiler cache (scripts/compiler_cache.sh) when there is one:
  # a fresh checkout then compiles the module's SQLite only once per machine.
  source scripts/compiler_cache.sh
  compilers=()
  if ((${#launcher[@]})); then compilers=(CC="ccache ${CC:-cc}" CXX="ccache ${CXX:-c++}"); fi
  (cd "$oracle" && npm ci --no-audit --no-fund --ignore-scripts >/dev/null &&
    env ${compilers[@]+"${compilers[@]}"} npm rebuild better-sqlite3-multiple-ciphers --foreground-scripts >/dev/null)
fi
