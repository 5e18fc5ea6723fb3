#!/usr/bin/env bash
# Installs the Debian 12 packages Sonvelt needs. Idempotent and quick when everything
# is already there; uses sudo when not root.
#
#   scripts/setup.sh          building and playing: the tool chain and the libraries,
#                             libpulse among them. No audio server: the player plays
#                             on whatever server the desktop runs (or into a WAV file).
#   scripts/setup.sh --test   also what the test suite needs: pactl and parec, a
#                             PulseAudio daemon for the private test servers only when
#                             neither pulseaudio nor PipeWire's pulse server is there,
#                             PipeWire with WirePlumber for the PipeWire pass, and for
#                             the i386 build GCC's 32-bit support with the i386 -dev
#                             packages (the i386 architecture is added to dpkg; they
#                             install beside the amd64 ones).
#
# Server packages enable their user services when Debian installs them; a server this
# script brings in is only ever started privately by the tests, so the user services
# of the packages it newly installed are disabled again (nothing is started).
set -euo pipefail

mode=build
case "${1:-}" in
  "") ;;
  --test) mode=test ;;
  *) echo "usage: $0 [--test]" >&2; exit 2 ;;
esac

packages=(
  build-essential cmake pkg-config
  libboost-thread-dev libboost-date-time-dev libboost-program-options-dev
  libpulse-dev libsoxr-dev libspeexdsp-dev libsndfile1-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
)
servers=()
if [ "$mode" = test ]; then
  packages+=(pulseaudio-utils clang-format-14)
  if ! command -v pulseaudio >/dev/null 2>&1 && ! command -v pipewire-pulse >/dev/null 2>&1; then
    servers+=(pulseaudio)
  fi
  servers+=(pipewire pipewire-pulse wireplumber dbus-daemon)
  # The i386 preset: gcc -m32 and the libraries' i386 multiarch packages, which are
  # Multi-Arch: same and sit beside the amd64 ones (apt moves a native library to the
  # same version when its i386 twin comes in).
  packages+=(
    g++-multilib
    libboost-thread-dev:i386 libboost-date-time-dev:i386 libboost-program-options-dev:i386
    libpulse-dev:i386 libsoxr-dev:i386 libspeexdsp-dev:i386 libsndfile1-dev:i386
    libgtest-dev:i386 libgmock-dev:i386
  )
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# The i386 packages need dpkg to know the architecture (and apt to have read its lists,
# which the install below does first).
addArchitecture=no
if [ "$mode" = test ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  addArchitecture=yes
fi

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
newServers=()
for p in "${servers[@]}"; do
  installed "$p" || newServers+=("$p")
done

if [ ${#missing[@]} -eq 0 ] && [ ${#newServers[@]} -eq 0 ] && [ "$addArchitecture" = no ]; then
  echo "setup: all packages present ($mode)"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
if [ "$addArchitecture" = yes ]; then
  echo "setup: adding the i386 architecture to dpkg"
  $sudo dpkg --add-architecture i386
fi
echo "setup: installing ${missing[*]} ${newServers[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" "${newServers[@]}"

# The user services (units under /usr/lib/systemd/user) of the server packages
# installed just now: their maintainer scripts enabled them for every user; disable
# them again (as an administrator would, so upgrades keep them off), so no login
# starts a second audio server beside the desktop's.
for p in "${newServers[@]}"; do
  dpkg-query -L "$p" 2>/dev/null | grep -E '^/(usr/)?lib/systemd/user/[^/]+\.(service|socket)$' |
    while read -r unit; do
      name=$(basename "$unit")
      if command -v systemctl >/dev/null 2>&1 && systemctl --global --quiet is-enabled "$name" 2>/dev/null; then
        echo "setup: disabling the user service $name that installing $p enabled"
        $sudo systemctl --global --quiet disable "$name" || true
      fi
    done
done
