#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang with AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs each for a while on a
# working copy of its committed seeds. Fails when a target crashes, leaks,
# hangs or trips a sanitizer; the input is kept as build-fuzz/fuzz-runs/<target>/crash-*
# (or leak-*, timeout-*, oom-*) and the log beside it.
#
#   scripts/fuzz.sh [--seconds N] [--jobs J] [--targets "json_reader codec_wal ..."]
#
# --seconds: per target (default 60); --jobs: targets run at once (default 1).
# FUZZ_CC and FUZZ_CXX name the clang to use (on macOS Homebrew's llvm:
# Apple's clang has no libFuzzer).
# New inputs the fuzzer finds stay in build-fuzz/fuzz-runs/<target>/corpus
# and are used again by the next run; fuzz/corpus/ is never written.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
jobs=1
targets=""
while (($#)); do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --targets) targets="$2"; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

scripts/setup.sh
build_dir=build-fuzz
werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
if [[ -z "$targets" ]]; then
  targets=$(ls fuzz/*_fuzz.cpp | sed 's|fuzz/\(.*\)_fuzz\.cpp|\1|' | tr '\n' ' ')
fi
generator=()
[[ -f "$build_dir/CMakeCache.txt" ]] || generator=(-G Ninja)
source scripts/compiler_cache.sh
cmake -S . -B "$build_dir" ${generator[@]+"${generator[@]}"} ${launcher[@]+"${launcher[@]}"} -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="${FUZZ_CC:-clang}" -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++}" \
  -DRBCLI_FUZZ=ON -DRBCLI_TESTS=OFF -DRBCLI_WERROR="$werror" >/dev/null
build_targets=()
for t in $targets; do build_targets+=("${t}_fuzz"); done
cpus=$(nproc 2>/dev/null || sysctl -n hw.ncpu)
cmake --build "$build_dir" -j "$((cpus < 8 ? cpus : 8))" --target ${build_targets[@]+"${build_targets[@]}"}

runs="$build_dir/fuzz-runs"
# One target: its working corpus seeded from the committed one, its own
# scratch folder, the fuzzer's last status line on standard output.
run_target() {
  local t="$1"
  local dir="$runs/$t"
  mkdir -p "$dir/corpus" "$dir/tmp"
  cp -n fuzz/corpus/"$t"/* "$dir/corpus/" 2>/dev/null || true
  local status=0
  TMPDIR="$PWD/$dir/tmp" "$build_dir/fuzz/${t}_fuzz" "$dir/corpus" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=3072 -print_final_stats=1 \
    -artifact_prefix="$PWD/$dir/" >"$dir/log" 2>&1 || status=$?
  local last
  last=$(grep -E '^#[0-9]+' "$dir/log" | tail -1 || true)
  if ((status != 0)); then
    echo "FAIL $t (status $status): $(ls "$dir" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' | tr '\n' ' ')"
    grep -E 'ERROR:|SUMMARY:|fuzz target check failed' "$dir/log" | head -5 | sed 's/^/     /'
    return 1
  fi
  echo "ok   $t: ${last}"
}

mkdir -p "$runs"
# At most `jobs` at once. bash 3.2 (macOS) has no `wait -n`: the oldest is
# waited for, which, all running equally long, is the first to end anyway.
running=()
for t in $targets; do
  if ((${#running[@]} >= jobs)); then
    wait "${running[0]}" || true
    running=(${running[@]+"${running[@]:1}"})
  fi
  run_target "$t" >"$runs/$t.result" 2>&1 &
  running+=($!)
done
wait || true
failed=0
for t in $targets; do
  cat "$runs/$t.result"
  grep -q '^ok ' "$runs/$t.result" || failed=1
done
exit "$failed"
