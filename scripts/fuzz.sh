#!/usr/bin/env bash
# A longer fuzzing run: every libFuzzer target of the fuzz preset for DURATION seconds (default 300), a few
# at a time, with leak detection, each from its seeds into a fresh corpus under build/fuzz/long. Prints one
# table row per target: runs, time, corpus, coverage, findings (crash, leak, timeout and out-of-memory
# inputs, kept beside the target's log).
#
#   scripts/fuzz.sh [DURATION]      FUZZ_JOBS (default 4) targets run at once; FUZZ_ONLY=regex picks targets
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-300}
jobs=${FUZZ_JOBS:-4}
only=${FUZZ_ONLY:-.}
if ! [[ $duration =~ ^[0-9]+$ && $duration -gt 0 ]]; then
  echo "usage: scripts/fuzz.sh [DURATION in seconds]" >&2
  exit 2
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target vola_fuzzers -j "${FUZZ_BUILD_JOBS:-6}" >/dev/null
list=build/fuzz/fuzzers.txt
out=build/fuzz/long
mkdir -p "$out"

run_one() {
  local name=$1 program=$2 seeds=$3 duration=$4 out=$5
  local dir=$out/$name
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/findings"
  local start end status=0
  start=$(date +%s)
  "$program" -max_total_time="$duration" -max_len=4096 -detect_leaks=1 -print_final_stats=1 \
    -artifact_prefix="$dir/findings/" "$dir/corpus" "$seeds" >"$dir/log" 2>&1 || status=$?
  end=$(date +%s)
  echo "$status $((end - start))" >"$dir/result"
}
export -f run_one

grep -E "^[^ ]*(${only})" "$list" | while read -r name program seeds; do
  printf '%s\0%s\0%s\0' "$name" "$program" "$seeds"
done | xargs -0 -n 3 -P "$jobs" bash -c 'run_one "$0" "$1" "$2" '"$duration"' '"$out"

table=$out/table.md
{
  echo "| target | runs | time (s) | runs/s | corpus (inputs/bytes) | cov | ft | findings |"
  echo "|---|---:|---:|---:|---|---:|---:|---|"
  failed=0
  while read -r name program seeds; do
    dir=$out/$name
    [[ -f $dir/result ]] || continue
    read -r status seconds <"$dir/result"
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
    # The last status line libFuzzer printed: "#N DONE cov: C ft: F corp: I/Bb ..."
    last=$(grep -E '^#[0-9]+' "$dir/log" | tail -1)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
    corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9]*[a-zA-Z]*\).*/\1/p' <<<"$last")
    findings=$(find "$dir/findings" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
      -o -name 'oom-*' \) -printf '%f ' | sed 's/ $//')
    if [[ $status -ne 0 || -n $findings ]]; then
      failed=1
      findings="${findings:-exit $status} (see $dir/log)"
    fi
    rate=$(( ${runs:-0} / (seconds > 0 ? seconds : 1) ))
    echo "| $name | ${runs:-?} | $seconds | $rate | ${corp:-?} | ${cov:-?} | ${ft:-?} | ${findings:-none} |"
  done < <(grep -E "^[^ ]*(${only})" "$list")
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'): scripts/fuzz.sh $duration, $jobs at a time on $(nproc) cores"
  exit $failed
} | tee "$table"
exit "${PIPESTATUS[0]}"
