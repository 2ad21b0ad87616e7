#!/usr/bin/env bash
# Builds the suite and runs the demo of the main job on a new simulated PC.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target ola440
exec build/default/tools/ola440/ola440 demo "$@"
