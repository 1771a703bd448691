#!/usr/bin/env bash
# Measures the tool as a user runs it, whole process, on made-up libraries:
# wall time (median of several runs) and peak resident memory of each
# command, next to its floor measured in the same run (one key derivation,
# cp of the library files, plain SQLite reading the same columns from an
# unencrypted copy; for a real sync also plain SQLite inserting the same rows
# into that copy). Prints a table and writes it as JSON, then the longest
# gap between JSON progress lines of a sync, a backup and a restore
# (scripts/progress_gaps.py). Never fails on the figures.
#
#   scripts/bench.sh [--sizes "10000 100000"] [--runs 3] [--out bench.json]
#                    [--accented-every A] [--keep DIR] [--tool FILE]
#                    [--only "LABEL..."]
#
# --accented-every A: every A-th track's path has an accented name, stored
# decomposed (NFD) for half of them and composed (NFC) for the others, and
# the input gives each in the other form, so that those tracks are matched
# through Unicode equivalence.
# --keep DIR: builds the libraries, inputs and floors' copies in DIR and
# keeps them; a later run with the same DIR (and the same sizes and
# --accented-every) reuses them, which at 1,000,000 tracks saves minutes.
# --tool FILE: measures this build of rekordbox_cli instead of the release
# build made here (another branch's, for A/B runs on the same libraries).
# --only "LABEL...": times only these rows of the table (e.g. "sync_one_dry
# sync_one sync_none_dry sync_none"), so that a comparison at 1,000,000
# tracks takes minutes, not an hour; the others show no figure.
set -euo pipefail
cd "$(dirname "$0")/.."

# macOS 11 and 12 have no realpath.
absolute() { (cd "$(dirname "$1")" && echo "$PWD/$(basename "$1")"); }
cpus() { nproc 2>/dev/null || sysctl -n hw.ncpu; }

sizes="10000 100000"
runs=3
out=bench-results.json
accented_every=0
keep=""
tool=""
only=""
while (($#)); do
  case "$1" in
    --sizes) sizes=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --accented-every) accented_every=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    --tool) tool=$(absolute "$2"); shift 2 ;;
    --only) only=" $2 "; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

scripts/setup.sh
generator=()
[[ -f build-release/CMakeCache.txt ]] || generator=(-G Ninja)
cmake -S . -B build-release ${generator[@]+"${generator[@]}"} -DCMAKE_BUILD_TYPE=Release -DRBCLI_TESTS=OFF >/dev/null
cmake --build build-release -j "$(cpus)" >/dev/null
[[ -n "$tool" ]] || tool=$PWD/build-release/src/rekordbox_cli
tools=$PWD/build-release/tools

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
libraries=$work
if [[ -n "$keep" ]]; then
  mkdir -p "$keep"
  libraries=$(cd "$keep" && pwd)
fi
# The benchmark must not depend on what else runs here: a stand-in pgrep that
# finds nothing. The real running check costs one pgrep start.
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/pgrep"
chmod +x "$work/bin/pgrep"
export PATH="$work/bin:$PATH"

# run_once LABEL PREPARE COMMAND... : runs PREPARE (if not empty), then the
# command once, timed; adds its wall time to the label's and keeps the
# largest peak RSS. Every label runs once per round, the tool's commands
# next to their floors, so that the machine's drift over a few minutes
# weighs on both alike; the median of the rounds is reported.
# Per label: times_LABEL (the rounds' seconds), peak_LABEL (KiB), wall_LABEL
# and rss_LABEL (the results); bash 3.2 (macOS) has no associative arrays.
labels="verify floor_sqlite sync_dry sync floor_insert floor_cp auto_setup_fresh auto_setup_done backup_create
  floor_two_checks floor_kdf sync_one_dry sync_one sync_none_dry sync_none"
value_of() { eval "echo \"\${$1:-}\""; }
add_time() { eval "times_$1=\"\${times_$1:-}$2 \""; }
run_once() {
  local label=$1 prep=$2 seconds kb peak status=0
  shift 2
  [[ -z "$only" || "$only" == *" $label "* ]] || return 0
  [[ -n "$prep" ]] && eval "$prep"
  if [[ "$(uname)" == "Darwin" ]]; then
    # BSD time: "real S" and "B maximum resident set size" (bytes) after
    # whatever the command itself wrote to standard error.
    /usr/bin/time -l -p "$@" >/dev/null 2>"$work/stderr" || status=$?
    seconds=$(awk '$1 == "real" {s = $2} END {print s}' "$work/stderr")
    kb=$(awk '/maximum resident set size/ {b = $1} END {printf "%d", b / 1024}' "$work/stderr")
  else
    /usr/bin/time -f "%e %M %x" -o "$work/time" "$@" >/dev/null 2>"$work/stderr" || true
    read -r seconds kb status < <(tail -n 1 "$work/time")
  fi
  if [[ "$status" != 0 ]]; then
    echo "warning: $label ended with status $status: $(tail -n 1 "$work/stderr")" >&2
  fi
  add_time "$label" "$seconds"
  peak=$(value_of "peak_$label")
  ((kb > ${peak:-0})) && eval "peak_$label=$kb"
  return 0
}
median_of() {
  tr ' ' '\n' <<<"$(value_of "times_$1")" | grep . | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'
}

results="[]"
for n in $sizes; do
  dir="$libraries/lib$n-a$accented_every"
  mkdir -p "$dir"
  accented=""
  ((accented_every > 0)) && accented=" (every ${accented_every}th path accented, given in the other form)"
  built=false
  [[ -f "$dir/built" ]] && built=true
  if ! $built; then
  echo "== $n tracks$accented: building the library and the input" >&2
  "$tools/make_library" "$dir/base.db" --tracks "$n" --associations-per-track 3 --extra-tags 200 \
    --accented-every "$accented_every" 2>/dev/null
  "$tools/make_sync_input" "$dir/base.db" --tags-per-track 3 --existing-share 0.34 \
    --accented-every "$accented_every" >"$dir/input.json"
  sed 's/^{/{"dry_run": true, /' "$dir/input.json" >"$dir/dry.json"
  "$tools/plain_copy" "$dir/base.db" "$dir/plain.db"
  echo '{"genres": ["Techno", "House", "Disco"], "regions": ["Detroit", "Berlin"], "eras": ["1990s"], "confirm": true}' >"$dir/setup.json"
  echo '{"genres": [], "regions": [], "eras": []}' >"$dir/setup-none.json"
  else
  echo "== $n tracks$accented: the library and the input kept in $dir" >&2
  fi
  # A retag of one track (one tag it does not carry yet), and a sync of one
  # track in which nothing is new, each beside its dry run.
  if [[ ! -f "$dir/none-dry.json" ]]; then
  "$tools/make_sync_input" "$dir/base.db" --tracks 1 --tags-per-track 1 --existing-share 0 >"$dir/one.json"
  "$tools/make_sync_input" "$dir/base.db" --tracks 1 --tags-per-track 1 --existing-share 1 >"$dir/none.json"
  for input in one none; do sed 's/^{/{"dry_run": true, /' "$dir/$input.json" >"$dir/$input-dry.json"; done
  fi

  # Each run starts from a fresh copy of the library in a folder of its own,
  # with everything the preparation wrote written back to disk first: a
  # library is not a file copied a moment ago, and the kernel writing back
  # 150 MB of copy during the run took 0.1 s of its time. The folders go at
  # the end of a round, followed by a pause: this disk discards freed blocks
  # as it goes, which slowed the run after a large removal.
  slot=0
  fresh='slot=$((slot + 1)); mkdir -p "$dir/runs/$slot"; cp "$dir/base.db" "$dir/runs/$slot/master.db";
    export REKORDBOX_DB_PATH="$dir/runs/$slot/master.db"; sync'
  # The rows a real sync adds (one untimed run), for the insert's floor.
  if ! $built; then
  eval "$fresh"
  "$tool" sync <"$dir/input.json" >/dev/null 2>&1
  "$tools/plain_copy" "$REKORDBOX_DB_PATH" "$dir/synced-plain.db"
  rm -f "$dir/new-rows.db"
  sqlite3 "$dir/new-rows.db" "ATTACH '$dir/synced-plain.db' AS a; ATTACH '$dir/plain.db' AS b;
    CREATE TABLE new_rows AS SELECT * FROM a.djmdSongMyTag WHERE ID NOT IN (SELECT ID FROM b.djmdSongMyTag)
    ORDER BY ID;"
  rm -rf "$dir/runs" "$dir/synced-plain.db"
  [[ -n "$keep" ]] && touch "$dir/built"
  fi
  # The insert's floor: plain SQLite inserting those rows into a plaintext
  # copy as the tool does (same table and indexes, ID order, one
  # transaction, WAL, synchronous=FULL, the same page cache), then the
  # checkpoint that folds the WAL into the file. The rows come already in ID
  # order, as the tool's staging hands them to its commit.
  insert_copy="cp '$dir/plain.db' '$dir/insert.db'; sync"
  set_up="$fresh; '$tool' auto_setup <'$dir/setup.json' >/dev/null 2>&1"

  for label in $labels; do unset "times_$label" "peak_$label"; done
  "$tools/check_library" "$dir/base.db" >/dev/null
  for ((round = 0; round < runs; round++)); do
    echo "   round $((round + 1)) of $runs" >&2
    run_once verify "$fresh" sh -c "exec '$tool' verify <'$dir/input.json'"
    run_once floor_sqlite "" sqlite3 "$dir/plain.db" \
      "SELECT c.ID, c.FolderPath, c.Title, a.Name, c.rb_local_deleted FROM djmdContent c LEFT JOIN djmdArtist a ON a.ID = c.ArtistID;
       SELECT ID, Name, ParentID, Seq, Attribute, rb_local_deleted FROM djmdMyTag;
       SELECT ID, ContentID, MyTagID, rb_local_deleted FROM djmdSongMyTag;"
    run_once sync_dry "$fresh" sh -c "exec '$tool' sync <'$dir/dry.json'"
    run_once sync "$fresh" sh -c "exec '$tool' sync <'$dir/input.json'"
    run_once floor_insert "$insert_copy" sqlite3 "$dir/insert.db" \
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-65536;
       ATTACH '$dir/new-rows.db' AS n;
       BEGIN IMMEDIATE; INSERT INTO main.djmdSongMyTag SELECT * FROM n.new_rows ORDER BY rowid; COMMIT;
       PRAGMA wal_checkpoint(TRUNCATE);"
    run_once floor_cp "" cp "$dir/base.db" "$dir/copy.db"
    run_once auto_setup_fresh "$fresh" sh -c "exec '$tool' auto_setup <'$dir/setup.json'"
    run_once auto_setup_done "$set_up" sh -c "exec '$tool' auto_setup <'$dir/setup-none.json'"
    run_once backup_create "$fresh" sh -c "echo '{\"action\": \"create\"}' | exec '$tool' backup"
    run_once sync_one_dry "$fresh" sh -c "exec '$tool' sync <'$dir/one-dry.json'"
    run_once sync_one "$fresh" sh -c "exec '$tool' sync <'$dir/one.json'"
    run_once sync_none_dry "$fresh" sh -c "exec '$tool' sync <'$dir/none-dry.json'"
    # As it runs after an earlier sync: the newest backup holds the library
    # as it is.
    run_once sync_none "$fresh; '$tool' sync <'$dir/none.json' >/dev/null 2>&1" \
      sh -c "exec '$tool' sync <'$dir/none.json'"
    run_once floor_two_checks "" "$tools/check_library" "$dir/base.db" --times 2
    # One key derivation, as the codec does it (the median of three).
    add_time floor_kdf "$("$tools/bench_codec" --megabytes 1 --runs 3 | awk '/key derivation/ {print $NF}')"
    peak_floor_kdf=0
    rm -rf "$dir/runs" "$dir/copy.db" "$dir/insert.db" "$dir/insert.db-wal" "$dir/insert.db-shm"
    sync
    sleep 2
    # Untimed: the first command after the pause ran slower (an idle
    # processor), whichever it was.
    "$tools/check_library" "$dir/base.db" >/dev/null
  done
  for label in $labels; do
    eval "wall_$label=$(median_of "$label")"
    peak=$(value_of "peak_$label")
    eval "rss_$label=$((${peak:-0} / 1024))"
  done

  eval "$fresh"
  backup_alone=$("$tools/check_library" "$REKORDBOX_DB_PATH" --create-backup)
  rm -rf "$dir/runs"
  # The backup folder after a day's syncs: one that writes, then three in
  # which nothing is new. Bytes as listed and blocks as allocated (on a
  # volume that clones, backups share blocks with the library; du counts
  # each file's own).
  eval "$fresh"
  for input in one none none none; do "$tool" sync <"$dir/$input.json" >/dev/null 2>&1; done
  backups_dir="$(dirname "$REKORDBOX_DB_PATH")/backups"
  backup_count=$(find "$backups_dir" -maxdepth 1 -type f -name 'master.db.backup.*' ! -name '*.json' | wc -l)
  backup_mb=$(du -sb "$backups_dir" | awk '{printf "%.0f", $1 / 1048576}')
  library_mb=$(du -sb "$REKORDBOX_DB_PATH" | awk '{printf "%.0f", $1 / 1048576}')
  rm -rf "$dir/runs"

  floor_read=$(awk -v a="$wall_floor_kdf" -v b="$wall_floor_sqlite" 'BEGIN {print a + b}')
  floor_write=$(awk -v a="$floor_read" -v b="$wall_floor_cp" 'BEGIN {print a + b}')
  # A real sync's floor adds the insert.
  floor_sync=$(awk -v a="$floor_write" -v b="$wall_floor_insert" 'BEGIN {print a + b}')
  # A backup's own floor: the copy plus two integrity checks.
  floor_backup=$(awk -v a="$wall_floor_two_checks" -v b="$wall_floor_cp" 'BEGIN {print a + b}')
  echo "$n tracks, create_backup alone in one process: $backup_alone" >&2
  echo "$n tracks, backup folder after 4 syncs (1 writes, 3 find nothing new): $backup_count backups, $backup_mb MB (library $library_mb MB)" >&2
  ratio_of() { awk -v a="$(value_of "wall_$1")" -v b="$(value_of "wall_$2")" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print 0}'; }
  one_ratio=$(ratio_of sync_one sync_one_dry)
  none_ratio=$(ratio_of sync_none sync_none_dry)
  echo "$n tracks, sync of one track with one new tag / its dry run: $one_ratio (goal 1.3)" >&2
  echo "$n tracks, sync of one track in which nothing is new / its dry run: $none_ratio (goal 1.1)" >&2
  printf '\n%-18s %10s %10s %8s %10s\n' "$n tracks" "wall (s)" "peak (MB)" "floor" "ratio" >&2
  row_json="{}"
  for label in verify sync_dry sync auto_setup_fresh auto_setup_done backup_create sync_one_dry sync_one \
    sync_none_dry sync_none floor_kdf floor_cp floor_sqlite floor_two_checks floor_insert; do
    case $label in
      verify | sync_dry | sync_one_dry | sync_none_dry) floor=$floor_read ;;
      sync) floor=$floor_sync ;;
      backup_create) floor=$floor_backup ;;
      floor_*) floor="" ;;
      *) floor=$floor_write ;;
    esac
    wall=$(value_of "wall_$label")
    rss=$(value_of "rss_$label")
    ratio=""
    [[ -n "$floor" && -n "$wall" ]] &&
      ratio=$(awk -v a="$wall" -v b="$floor" 'BEGIN {if (b > 0) printf "%.2f", a / b}')
    printf '%-18s %10s %10s %8s %10s\n' "$label" "$wall" "$rss" "${floor:+$(printf '%.2f' "$floor")}" "$ratio" >&2
    row_json=$(node -e 'const [o,l,w,m,f,r]=process.argv.slice(1); const j=JSON.parse(o);
      j[l]={wall_s:+w, peak_mb:+m, floor_s:f?+f:null, ratio:r?+r:null}; console.log(JSON.stringify(j))' \
      "$row_json" "$label" "$wall" "$rss" "$floor" "$ratio")
  done
  # What a host that draws progress sees: the longest silence on standard
  # error with REKORDBOX_CLI_PROGRESS=json (a figure, never a check).
  echo "$n tracks, longest gap between JSON progress lines:" >&2
  python3 scripts/progress_gaps.py "$tool" "$dir" >&2 || echo "warning: the gap measurement failed" >&2
  results=$(node -e 'const [a,n,r,o,z,c,m]=process.argv.slice(1); const j=JSON.parse(a);
    j.push({tracks:+n, results:JSON.parse(r), sync_one_over_dry:+o, sync_none_over_dry:+z,
            backups_after_four_syncs:{count:+c, mb:+m}}); console.log(JSON.stringify(j))' \
    "$results" "$n" "$row_json" "$one_ratio" "$none_ratio" "$backup_count" "$backup_mb")
done

memory=$(awk '/MemTotal/ {printf "%.0f GB", $2/1048576}' /proc/meminfo 2>/dev/null ||
  sysctl -n hw.memsize 2>/dev/null | awk '{printf "%.0f GB", $1/1073741824}' || echo '?')
machine="$(cpus) cores, $memory, $(uname -sr)"
node -e 'const [r,m]=process.argv.slice(1); console.log(JSON.stringify({machine:m, runs:'"$runs"', accented_every:'"$accented_every"', sizes:JSON.parse(r)}, null, 2))' \
  "$results" "$machine" >"$out"
echo >&2
echo "written: $out ($machine)" >&2
