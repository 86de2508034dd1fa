#!/usr/bin/env bash
# Times vorlane-cli converting a capture-shaped log against the I/O floor for the same bytes:
# reading the log (cat log > /dev/null) plus writing a file of the output's size, as is and
# flushed to disk as vorlane-cli does (the durable floor). The faithful conversion of the same log
# is timed beside the plain one, and a batch of two-minute logs with --faithful on one job and on
# every processor. Runs are interleaved, so that a busy moment of the machine hits both sides
# alike; the best runs are the steadiest figure on a shared machine, the medians show the spread.
#
# Usage: bench/time_cli.sh [BUILD_DIR]     (default: build, configured with
#                                           -DVORLANE_BUILD_BENCHMARKS=ON)
# Environment: MIB (log size, default 64), RUNS (default 11), BATCH (logs in the batch, default
# 300; 0 skips it), KEEP=1 keeps the work folder.
set -euo pipefail

build=${1:-build}
mib=${MIB:-64}
runs=${RUNS:-11}
cli=$build/vorlane-cli
compose=$build/vorlane-compose-log
for tool in "$cli" "$compose"; do
  if [ ! -x "$tool" ]; then
    echo "time_cli.sh: $tool is missing; build with -DVORLANE_BUILD_BENCHMARKS=ON first" >&2
    exit 1
  fi
done
if [ ! -x /usr/bin/time ]; then
  echo "time_cli.sh: /usr/bin/time is missing (Debian package: time)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vorlane-bench-XXXXXX")
[ "${KEEP:-}" = 1 ] || trap 'rm -rf "$work"' EXIT

# Milliseconds that a command takes, from the shell's own microsecond clock.
elapsed_ms() {
  local start=$EPOCHREALTIME
  "$@"
  local end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f\n", (e - s) * 1000 }'
}
best() { sort -g | head -1; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

floor_io() { # the bytes vorlane-cli reads and writes, moved by the simplest tools
  cat "$1" >/dev/null
  head -c "$2" /dev/zero >"$work/floor.out"
}
floor_io_fsync() { # the same, with the output flushed to disk as vorlane-cli does
  cat "$1" >/dev/null
  dd if=/dev/zero of="$work/floor.out" bs="$2" count=1 conv=fsync status=none
}
convert() { "$cli" "$1" "$work/out.mid" >/dev/null; }
convert_faithful() { "$cli" --faithful "$1" "$work/faithful.mid" >/dev/null; }

# Times RUNS interleaved rounds of the floors and the conversion of log $1 (output size $2), and
# with "faithful" as $3 the faithful conversion too; fills the arrays floor_times, fsync_times,
# cli_times and faithful_times.
time_rounds() {
  local log=$1 outsize=$2
  floor_times=() fsync_times=() cli_times=() faithful_times=()
  for ((i = 0; i < runs; i++)); do
    if ((i % 2)); then # alternate which side goes first
      cli_times+=("$(elapsed_ms convert "$log")")
      floor_times+=("$(elapsed_ms floor_io "$log" "$outsize")")
    else
      floor_times+=("$(elapsed_ms floor_io "$log" "$outsize")")
      cli_times+=("$(elapsed_ms convert "$log")")
    fi
    fsync_times+=("$(elapsed_ms floor_io_fsync "$log" "$outsize")")
    if [ "${3:-}" = faithful ]; then faithful_times+=("$(elapsed_ms convert_faithful "$log")"); fi
  done
}

log="$work/capture-$mib.gym"
small="$work/capture-$((mib / 4)).gym"
"$compose" capture "$mib" "$log"
"$compose" capture "$((mib / 4))" "$small"
cat "$log" "$small" >/dev/null # into the page cache, as the floor reads it from there too
convert "$log"
insize=$(stat -c %s "$log")
outsize=$(stat -c %s "$work/out.mid")

echo "vorlane-cli on a $mib MiB capture-shaped log ($insize bytes in, $outsize bytes out)"
echo "$runs interleaved runs; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

time_rounds "$log" "$outsize" faithful
floor_best=$(printf '%s\n' "${floor_times[@]}" | best)
floor_median=$(printf '%s\n' "${floor_times[@]}" | median)
fsync_best=$(printf '%s\n' "${fsync_times[@]}" | best)
fsync_median=$(printf '%s\n' "${fsync_times[@]}" | median)
cli_best=$(printf '%s\n' "${cli_times[@]}" | best)
cli_median=$(printf '%s\n' "${cli_times[@]}" | median)

printf '%-34s %10s %10s\n' "" "best ms" "median ms"
printf '%-34s %10s %10s\n' "I/O floor (cat; write output)" "$floor_best" "$floor_median"
printf '%-34s %10s %10s\n' "I/O floor with fsync of output" "$fsync_best" "$fsync_median"
faithful_best=$(printf '%s\n' "${faithful_times[@]}" | best)
faithful_median=$(printf '%s\n' "${faithful_times[@]}" | median)
printf '%-34s %10s %10s\n' "vorlane-cli" "$cli_best" "$cli_median"
printf '%-34s %10s %10s\n' "vorlane-cli --faithful" "$faithful_best" "$faithful_median"
echo "ratio to the floor: best/best $(ratio "$cli_best" "$floor_best"), median/median $(ratio "$cli_median" "$floor_median")"
echo "ratio to the durable floor (with fsync): best/best $(ratio "$cli_best" "$fsync_best"), median/median $(ratio "$cli_median" "$fsync_median") (goal: at most 2.0)"
echo "faithful to plain: best/best $(ratio "$faithful_best" "$cli_best"), median/median $(ratio "$faithful_median" "$cli_median") (goal: at most 3)"

# Peak memory: the largest resident set of three conversions.
peak_kib=0
for ((i = 0; i < 3; i++)); do
  kib=$(/usr/bin/time -v "$cli" "$log" "$work/out.mid" 2>&1 >/dev/null |
    awk -F': ' '/Maximum resident set size/ { print $2 }')
  ((kib > peak_kib)) && peak_kib=$kib
done
awk -v p="$peak_kib" -v i="$insize" -v o="$outsize" 'BEGIN {
  limit = 1.2 * (i + o) / 1048576 + 32
  printf "peak memory: %.1f MiB (input + output %.1f MiB; goal at most %.1f MiB)\n", p / 1024, (i + o) / 1048576, limit
}'
faithful_out=$(stat -c %s "$work/faithful.mid")
peak_kib=0
for ((i = 0; i < 3; i++)); do
  kib=$(/usr/bin/time -v "$cli" --faithful "$log" "$work/faithful.mid" 2>&1 >/dev/null |
    awk -F': ' '/Maximum resident set size/ { print $2 }')
  ((kib > peak_kib)) && peak_kib=$kib
done
awk -v p="$peak_kib" -v o="$faithful_out" 'BEGIN {
  printf "peak memory with --faithful: %.1f MiB (output %.1f MiB; goal at most %.1f MiB)\n", p / 1024, o / 1048576, 1.2 * o / 1048576 + 64
}'

# Growth: a log a quarter as long should take about a quarter of the time.
small_outsize=$(convert "$small" && stat -c %s "$work/out.mid")
time_rounds "$small" "$small_outsize"
small_best=$(printf '%s\n' "${cli_times[@]}" | best)
echo "growth: $((mib / 4)) MiB in $small_best ms, $mib MiB in $cli_best ms:" \
  "4 x the log takes $(ratio "$cli_best" "$small_best") x the time (best runs)"

# A batch of two-minute logs with --faithful, on one job and on every processor.
batch=${BATCH:-300}
if ((batch > 0)); then
  mkdir -p "$work/batch" "$work/batch-out"
  "$compose" capture 1 "$work/batch/song-0.gym" # about 1 MiB: two minutes of a capture
  for ((i = 1; i < batch; i++)); do cp "$work/batch/song-0.gym" "$work/batch/song-$i.gym"; done
  cat "$work/batch"/*.gym >/dev/null
  # Three interleaved rounds, each into an empty folder, so that both sides create their files
  # (replacing 300 files costs more than making them).
  one_times=()
  all_times=()
  for ((round = 0; round < 3; round++)); do
    rm -rf "$work/batch-out" && mkdir "$work/batch-out" && sync
    one_times+=("$(elapsed_ms "$cli" --faithful -q -j 1 -o "$work/batch-out" "$work/batch"/*.gym)")
    rm -rf "$work/batch-out" && mkdir "$work/batch-out" && sync
    all_times+=("$(elapsed_ms "$cli" --faithful -q -o "$work/batch-out" "$work/batch"/*.gym)")
  done
  one=$(printf '%s\n' "${one_times[@]}" | best)
  all=$(printf '%s\n' "${all_times[@]}" | best)
  echo "batch of $batch logs with --faithful (best of 3): -j 1 $one ms, -j $(nproc) $all ms:" \
    "$(ratio "$one" "$all") x as fast (goal: at least 4 x on 8 or more processors)"
fi
