#!/usr/bin/env bash
# Sets up a fresh machine, builds the tool and runs its main job on a demo
# library in a temporary home folder: a preview, a real sync, and a second
# sync that finds every association already in place. Never touches a real
# library: HOME points at the temporary folder for the whole run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
generator=()
[[ -f build/CMakeCache.txt ]] || generator=(-G Ninja)
cmake -S . -B build ${generator[@]+"${generator[@]}"} -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || sysctl -n hw.ncpu)" >/dev/null

tool=$PWD/build/src/rekordbox_cli
demo_home=$(mktemp -d)
trap 'rm -rf "$demo_home"' EXIT
library="$demo_home/Library/Pioneer/rekordbox"
mkdir -p "$library"

echo "== A demo library: 2,000 tracks, rekordbox's My Tag tree, some changes still in its WAL"
build/tools/make_library "$library/master.db" --tracks 2000 --associations-per-track 2 \
  --extra-tags 20 --leave-wal-rows 100 --seed 7
build/tools/make_sync_input "$library/master.db" --tracks 500 --tags-per-track 3 \
  --unknown-tags 2 --not-found 3 --seed 7 >"$demo_home/input.json"
echo "   input: 503 tracks with 3 tag names each (a third already in the library), 2 unknown names"

export HOME="$demo_home"
unset REKORDBOX_DB_PATH
cd "$demo_home"

echo
echo "== verify: what a sync would do (read-only)"
if "$tool" verify <input.json >verify.json 2>verify.log; then
  node -e 'const a=JSON.parse(require("fs").readFileSync("verify.json")).analysis; console.log(JSON.stringify(a.summary, null, 2))'
else
  echo "   (verify is not available in this build: $(tail -n 1 verify.log))"
fi

echo
echo "== sync: the result on standard output"
"$tool" sync <input.json 2>sync.log
echo "-- progress on standard error:"
sed 's/^/   /' sync.log

echo
echo "== sync again: every association is already there"
"$tool" sync <input.json 2>/dev/null |
  node -e 'const r=JSON.parse(require("fs").readFileSync(0)); const s=r.stats;
    console.log(`   tags_added ${s.tags_added}, tags_already_existed ${s.tags_already_existed}, new_associations_count ${r.new_associations_count}`)'

echo
echo "== backups taken before each write"
ls -1 "$library/backups"
