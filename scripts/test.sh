#!/usr/bin/env bash
# Configures, builds and runs the whole test suite.
#   scripts/test.sh          optimised build (RelWithDebInfo) in build/
#   scripts/test.sh asan     Debug build with AddressSanitizer and UBSan in build-asan/
#   scripts/test.sh tsan     build with ThreadSanitizer in build-tsan/
# With QUIMBO_WERROR=1 in the environment (as CI runs it) a compiler warning fails the build.
# QUIMBO_JOBS sets how many compilers and tests run at once (default: one per core).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=${QUIMBO_JOBS:-$(nproc)}
case "${1:-}" in
  asan) dir=build-asan; cfg=(-DCMAKE_BUILD_TYPE=Debug -DQUIMBO_SANITIZE=ON -DQUIMBO_BENCH=OFF) ;;
  tsan) dir=build-tsan; cfg=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIMBO_TSAN=ON -DQUIMBO_BENCH=OFF) ;;
  "")   dir=build; cfg=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  *)    echo "usage: scripts/test.sh [asan|tsan]" >&2; exit 2 ;;
esac
if [ "${QUIMBO_WERROR:-0}" = 1 ]; then cfg+=(-DQUIMBO_WERROR=ON); else cfg+=(-DQUIMBO_WERROR=OFF); fi
cmake -S . -B "$dir" -G Ninja "${cfg[@]}"
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900
