#!/usr/bin/env bash
# Configures, builds and runs the whole test suite.
#   scripts/test.sh          optimised build (RelWithDebInfo) in build/
#   scripts/test.sh asan     Debug build with AddressSanitizer and UBSan in build-asan/
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=$(nproc)
case "${1:-}" in
  asan) dir=build-asan; cfg=(-DCMAKE_BUILD_TYPE=Debug -DQUIMBO_SANITIZE=ON -DQUIMBO_BENCH=OFF) ;;
  "")   dir=build; cfg=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  *)    echo "usage: scripts/test.sh [asan]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${cfg[@]}"
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900
