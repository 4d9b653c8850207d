#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12 machine (run as root),
# and unpacks the GNU C6000 reference toolchain into /opt/tic6x.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
shared=${QUIMBO_SHARED_DIR:-$here/../shared}

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  llvm-16-dev
  libimgui-dev libglfw3-dev
  librtaudio-dev
  libavformat-dev libavcodec-dev libswresample-dev
  nlohmann-json3-dev libssl-dev libzip-dev zlib1g-dev
  libgtk-3-dev xvfb
  pulseaudio pulseaudio-utils
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -x "$shared/tools/c6x-toolchain.sh" ] || [ -f "$shared/tools/c6x-toolchain.sh" ]; then
  bash "$shared/tools/c6x-toolchain.sh"
else
  echo "setup: $shared/tools/c6x-toolchain.sh not found; tests that need the tic6x toolchain will skip" >&2
fi
echo "setup: done"
