#!/usr/bin/env bash
# Builds what is missing and starts the application window.
#   bash scripts/run.sh [AUDIO_FILE]
# The optional AUDIO_FILE is loaded as the input clip when the window opens.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=$(nproc)
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" --target quimbo
exec build/product/app/quimbo "$@"
