#!/usr/bin/env bash
# Set-up, then the whole test suite under the plain build, ASan+UBSan, TSan and the
# 32-bit x86 build (i386: the same tests, its player on the same private daemons).
# Usage: scripts/test.sh [preset ...]   (default: plain asan tsan i386)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --test

presets=("$@")
if [ ${#presets[@]} -eq 0 ]; then
  presets=(plain asan tsan i386)
fi
jobs=$(nproc 2>/dev/null || echo 2)

echo "=== layering: includes (links are checked when each preset configures)"
scripts/check_layers.sh
echo "=== format: every C++ source as .clang-format says"
scripts/check_format.sh

for preset in "${presets[@]}"; do
  echo "=== ${preset}: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== ${preset}: test"
  ctest --preset "$preset" -j "$jobs" --timeout 600 -LE 'pulse|pipewire'
  # Tests against a real audio server run in real time, each against a private daemon
  # of its own, four at a time (they wait far more than they compute); a machine that
  # misses a deadline under load gets up to four more chances, a fault does not pass
  # (under TSan a start sometimes drops out about 0.1 s in, one run in ten alone).
  echo "=== ${preset}: tests against a private PulseAudio daemon"
  ctest --preset "$preset" -j 4 --timeout 900 -L pulse --repeat until-pass:5
  if [ "$preset" = plain ]; then
    echo "=== ${preset}: the same against a private PipeWire session (a representative set)"
    ctest --preset "$preset" --timeout 900 -L pipewire --repeat until-pass:5
  fi
done
# The benchmarks are run by hand (bench/); building them here keeps them building.
echo "=== bench: build"
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$jobs"
echo "=== all test runs passed: ${presets[*]}"
