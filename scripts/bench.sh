#!/usr/bin/env bash
# Builds the release preset, runs the benchmarks of the user workloads and prints the table of
# docs/performance.md: each workload's virtual bus time next to its physical minimum (the full-speed link
# time of what crossed the bus plus the flash chip's busy time), the ratio, the bus's busy share, the
# simulator's own speed (virtual time per wall-clock second) and the peak memory of the process.
#
#   scripts/bench.sh [OUT_DIR]     the raw Google Benchmark JSON files stay in OUT_DIR (default: a temp dir)
set -euo pipefail
cd "$(dirname "$0")/.."

command -v python3 >/dev/null || { echo "bench.sh needs python3 for the table" >&2; exit 1; }
out=${1:-$(mktemp -d)}
mkdir -p "$out"

cmake --preset release >/dev/null
cmake --build --preset release -j6 --target vola_media_bench vola_file_copy_bench vola_scsi_bench \
  vola_storage_bench >/dev/null

bin=build/release/tests
run() {  # run NAME BINARY [FILTER]
  local name=$1 binary=$2 filter=${3:-.}
  # Three runs of each: the virtual times are the same to the tick, the simulator's speed is their median.
  "$bin/$binary" --benchmark_filter="$filter" --benchmark_out="$out/$name.json" \
    --benchmark_out_format=json --benchmark_repetitions=3 >/dev/null 2>"$out/$name.log" ||
    { cat "$out/$name.log" >&2; exit 1; }
}
run media vola_media_bench 'sizeCode:7/'
# The 512 MB player's full format and full update, each in a process of its own so that the peak memory
# is that workload's.
run media512-format vola_media_bench 'workload:2/vendor:0/sizeCode:35'
run media512-update vola_media_bench 'workload:4/vendor:0/sizeCode:35'
run copy vola_file_copy_bench
run scsi vola_scsi_bench
run storage vola_storage_bench

python3 - "$out" <<'EOF'
import json, pathlib, sys

out = pathlib.Path(sys.argv[1])
workloads = {0: "scan", 1: "quick format", 2: "full format", 3: "quick update", 4: "full update"}
phases = {1: ["scan", "quick format"], 2: ["scan", "quick format", "data-area erase"],
          3: ["scan", "system area"], 4: ["scan", "system area + FAT", "quick format"]}
sizes = {7: "64 MB", 11: "128 MB", 35: "512 MB"}
rows = []
split = []  # where the time above the minimum goes, for ratios above 1.10

def row(name, player, c, prefix="", peak=None):
    v = c.get(prefix + "virtual_ms")
    if v is None:
        return
    rows.append((name, player, v / 1000, c[prefix + "min_ms"] / 1000, c[prefix + "ratio"],
                 c[prefix + "bus_busy_ms"] / v if v else 0, c[prefix + "sim_speed"], peak))
    # A scan or quick format measured again as a phase of a longer workload is listed once.
    if c[prefix + "ratio"] > 1.10 and (name.strip(), player) not in [(n, p) for n, p, *_ in split]:
        busy, link, flash = c[prefix + "bus_busy_ms"], c[prefix + "link_ms"], c[prefix + "flash_ms"]
        split.append((name.strip(), player, (v - c[prefix + "min_ms"]) / 1000, (busy - link) / 1000,
                      (v - busy - flash) / 1000, c[prefix + "transfers"]))

def results(f):
    """The medians of a file's repeated runs, and each benchmark that failed, once."""
    kept, failed = [], set()
    for b in json.loads((out / f"{f}.json").read_text())["benchmarks"]:
        if b.get("error_occurred") and b["run_name"] not in failed:
            failed.add(b["run_name"])
            kept.append(dict(b, name=b["run_name"]))
        elif b.get("aggregate_name") == "median" and b["run_name"] not in failed:
            kept.append(b)
    return kept

def args(name):
    return dict(part.split(":") for part in name.split("/")[1:] if ":" in part and not part.startswith("iter"))

for f in ["media", "media512-format", "media512-update", "copy"]:
    for b in results(f):
        if b.get("error_occurred"):
            rows.append((b["name"], "", None, None, None, None, None, None))
            continue
        a = args(b["name"])
        peak = b.get("peak_rss_mb")
        if b["name"].startswith("Media/"):
            w = int(a["workload"])
            player = ("vendor" if a["vendor"] == "1" else "mass storage") + ", " + sizes[int(a["sizeCode"])]
            row(workloads[w], player, b, peak=peak)
            for prefix, phase in zip(["scan_", "p1_", "p2_"], phases.get(w, [])):
                row("  " + phase, player, b, prefix)
        elif b["name"].startswith("CopyFourMegabytes/"):
            player = ("vendor (kvscsi)" if a["vendor"] == "1" else "mass storage (bulk-only)") + ", " + \
                sizes[int(a["sizeCode"])]
            row("4 MB file write through the drive letter", player, b, "write_", peak)
            row("4 MB file read through the drive letter", player, b, "read_")
        elif b["name"].startswith("JukeboxCopy"):
            row("jukebox copy of a 4 MB song (kvjuke)", "vendor, 64 MB", b, peak=peak)

print("| Workload | Player | Virtual s | Minimum s | Ratio | Bus busy | Sim speed (x real time) | Peak MB |")
print("|---|---|---:|---:|---:|---:|---:|---:|")
for name, player, v, m, r, busy, speed, peak in rows:
    if v is None:
        print(f"| {name} | failed | | | | | | |")
        continue
    peak_text = f"{peak:.0f}" if peak else ""
    print(f"| {name} | {player} | {v:.2f} | {m:.2f} | {r:.2f} | {busy:.0%} | {speed:.0f} | {peak_text} |")

# The time above the minimum, from the bus trace: transfers hold the bus longer than their packets need
# (each ends with its frame, an IN waits while the chip works), and time with no transfer under way beyond
# the chip's busy time (the host between two transfers: frame starts, the disk's completion poll).
print()
print("| Ratio above 1.10 | Player | Above minimum s | Transfers beyond their packets s | Idle bus beyond flash s | Transfers |")
print("|---|---|---:|---:|---:|---:|")
for name, player, extra, held, idle, transfers in split:
    print(f"| {name} | {player} | {extra:.2f} | {held:.2f} | {idle:.2f} | {transfers:.0f} |")

# The disk-level benchmarks carry their own minimum of the commands the miniport sends.
print()
print("| Disk requests (no file system) | Virtual s | Minimum s | Ratio |")
print("|---|---:|---:|---:|")
for b in results("scsi"):
    if b.get("error_occurred"):
        continue
    kind = "write" if args(b["name"])["write"] == "1" else "read"
    v, m = b["virtual_ms"] / 1000, b["minimum_ms"] / 1000
    print(f"| 4 MB {kind}, 64 KB READ(10)/WRITE(10) to kvscsi | {v:.2f} | {m:.2f} | {v / m:.2f} |")
for b in results("storage"):
    if b.get("error_occurred"):
        continue
    kind = "write" if args(b["name"])["write"] == "1" else "read"
    v = b["virtual_ms_per_64k"] * 16 / 1000
    m = (b["link_min_ms_per_64k"] + b["flash_ms_per_64k"]) * 16 / 1000
    print(f"| 1 MB {kind} through \\\\.\\D: of the mass-storage player | {v:.2f} | {m:.2f} | {v / m:.2f} |")
EOF
