#!/usr/bin/env bash
# The main job on a fresh machine: set-up, build the player and the plug-in, make a
# short sample, and play it through the plug-in on the default audio device. Without a
# reachable audio server the player renders into a WAV file instead and says where.
# Usage: scripts/play-sample.sh [extra sonvelt-play options]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset plain >/dev/null
cmake --build --preset plain -j "$jobs" --target sonvelt-play sonvelt sonvelt-make-sample QAV_Logging

out=build/plain/sample
mkdir -p "$out"
build/plain/bin/sonvelt-make-sample "$out/sonvelt-sample.flac" 4
echo "Playing $out/sonvelt-sample.flac through the plug-in"
exec build/plain/bin/sonvelt-play --fallback-wav "$out/sonvelt-sample-rendered.wav" "$@" "$out/sonvelt-sample.flac"
