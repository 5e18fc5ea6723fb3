#!/usr/bin/env bash
# Installs what building, testing and running Sonvelt needs on Debian 12.
# Idempotent and quick when everything is already there; uses sudo when not root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libboost-thread-dev libboost-date-time-dev libboost-program-options-dev
  libpulse-dev libsoxr-dev libsndfile1-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  pulseaudio pulseaudio-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
