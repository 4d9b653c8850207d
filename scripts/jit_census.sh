#!/usr/bin/env bash
# Renders the two-tone census of every module below DIR (default ../shared/fixtures) with
# translation off and on, and checks that each module gives the same output_sha256, status and
# reason both ways. Prints the mismatches, the number of modules compared and the distribution
# of native_share and of loop_native_share (the share of SPLOOP launches made natively, over the
# modules that ran a loop): median and the ten lowest. Exit status 1 on any mismatch.
#   scripts/jit_census.sh [DIR] [SECONDS] [THREADS]
# The translated run uses no native-code cache unless NATIVE_CACHE names a folder, so that it
# compiles everything and leaves nothing in the user's data folder.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$here/../shared/fixtures}"
seconds="${2:-1}"
threads="${3:-3}"
fx="${FXINSPECT:-$here/build/tools/fxinspect/fxinspect}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
"$fx" render --census "$dir" --seconds "$seconds" --threads "$threads" --jit off > "$out/off.jsonl"
"$fx" render --census "$dir" --seconds "$seconds" --threads "$threads" --jit on \
  --native-cache "${NATIVE_CACHE:-none}" > "$out/on.jsonl"
python3 - "$out/off.jsonl" "$out/on.jsonl" <<'PY'
import json, statistics, sys
def rows(path):
    return {d["file"]: d for d in map(json.loads, open(path))}
off, on = rows(sys.argv[1]), rows(sys.argv[2])
bad = 0
for f in sorted(off):
    a, b = off[f], on.get(f)
    if b is None:
        print(f"missing with --jit on: {f}"); bad += 1; continue
    for k in ("output_sha256", "status", "reason"):
        if a.get(k) != b.get(k):
            print(f"{f}: {k} differs: off {a.get(k)!r} on {b.get(k)!r}"); bad += 1
shares = sorted((d.get("native_share", 0.0), f) for f, d in on.items() if d.get("status") != "error")
print(f"modules compared: {len(off)}, mismatches: {bad}")
if shares:
    print(f"native_share median {statistics.median(s for s, _ in shares):.4f}")
    print("lowest ten:")
    for s, f in shares[:10]:
        print(f"  {s:.4f}  {f}")
    loops = sorted((d["loop_native_share"], f) for f, d in on.items()
                   if d.get("status") != "error" and d.get("loop_native_share") is not None)
    if loops:
        print(f"loop_native_share median {statistics.median(s for s, _ in loops):.4f} "
              f"over {len(loops)} modules that ran SPLOOP loops")
        print("lowest ten:")
        for s, f in loops[:10]:
            print(f"  {s:.4f}  {f}")
    print(f"translations: {sum(d.get('translations', 0) for d in on.values())}, "
          f"reused: {sum(d.get('reused', 0) for d in on.values())}")
sys.exit(1 if bad else 0)
PY
