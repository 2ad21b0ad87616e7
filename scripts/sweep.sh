#!/usr/bin/env bash
# The power-cut sweep over every cut point of a 64 MB player's full update, quick update, Media Recovery
# format and 1 MB file copy (on a mass-storage and on a vendor-protocol player), each sweep with its runs
# spread over JOBS processes. Writes every sweep's JSON into OUT and the joint table to OUT/table.md.
#
#   scripts/sweep.sh [OUT] [EXTRA SWEEP OPTIONS...]     e.g. scripts/sweep.sh build/sweep --every 4
#
# JOBS (default 6) sets the processes per sweep; OLA440 the program (default build/default's); ONLY a list of
# sweep names (copy-vendor copy-msc update-quick format-recovery update-full copy-vendor-unplug
# copy-msc-unplug) to run just those; TABLE_ONLY=1 only writes the table from the JSON already in OUT.
set -u
here="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$here/build/sweep}"
shift || true
ola440="${OLA440:-$here/build/default/tools/ola440/ola440}"
jobs="${JOBS:-6}"
mkdir -p "$out"

# The Media Recovery page is "format --recovery" where the command has the page flags, else plain "format".
recovery_format="format"
if "$ola440" format --help 2>/dev/null | grep -q -- '--recovery'; then recovery_format="format --recovery"; fi
sweeps=(
  "copy-vendor|vendor|copy"
  "copy-msc|msc|copy"
  "update-quick|msc|update --quick"
  "format-recovery|msc|$recovery_format"
  "update-full|msc|update --full"
  "copy-vendor-unplug|vendor|copy|--unplug"
  "copy-msc-unplug|msc|copy|--unplug"
)
status=0
for entry in "${sweeps[@]}"; do
  IFS='|' read -r name player operation flags <<<"$entry"
  if [ -n "${ONLY:-}" ] && [[ " $ONLY " != *" $name "* ]]; then continue; fi
  if [ -n "${TABLE_ONLY:-}" ]; then continue; fi
  echo "==> ola440 sweep \"$operation\" --player $player --size-mb 64 --jobs $jobs ${flags:-} $*"
  start=$(date +%s)
  # shellcheck disable=SC2086  # the entry's own flags are words
  "$ola440" sweep "$operation" --player "$player" --size-mb 64 --jobs "$jobs" ${flags:-} --json "$@" \
    >"$out/$name.json" 2>"$out/$name.err"
  rc=$?
  echo "    exit $rc after $(( $(date +%s) - start )) s"
  [ "$rc" -eq 0 ] || status=1
done

# The joint table, one row per sweep, as docs/reliability.md shows it.
python3 - "$out" "${sweeps[@]}" <<'PY' >"$out/table${ONLY:+-part}.md"
import json, os, sys
out, entries = sys.argv[1], sys.argv[2:]
only = os.environ.get("ONLY", "").split()
keys = ["notReached", "cameBack", "recoveryBroughtBack", "mixedSetBroughtBack", "damaged", "dataLost",
        "notBroughtBack", "hang"]
print("| Operation | Player | Interrupted at | Operations counted | Cuts tried | " + " | ".join(keys) + " | Files lost | Sectors lost |")
print("|---|---|---|---:|---:|" + "---:|" * len(keys) + "---:|---:|")
for entry in entries:
    name, player, operation = entry.split("|")[:3]
    if only and name not in only:
        continue
    try:
        t = json.load(open(f"{out}/{name}.json"))["table"]
    except Exception as e:
        print(f"| {operation} | {player} | no result ({e.__class__.__name__}) |")
        continue
    at = "bus transaction (unplug)" if t["interruption"] == "unplug" else "flash program/erase (power cut)"
    row = [operation, player, at, str(t["operationsCounted"]), str(t["cutsTried"])]
    row += [str(t["outcomes"].get(k, 0)) for k in keys] + [str(t["filesLost"]), str(t["sectorsLost"])]
    print("| " + " | ".join(row) + " |")
PY
cat "$out/table${ONLY:+-part}.md"
exit $status
