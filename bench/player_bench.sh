#!/usr/bin/env bash
# Benchmark of sonvelt-play: a 30 s 48 kHz stereo file played in real time to a
# private PulseAudio daemon (a null sink). Reports the player's CPU time per second of
# audio (user + sys of the whole process), its peak resident memory, and the time
# from the start of the process to the first audible sample at the sink's monitor.
# Targets: under 1% of a core, under 20 MB, under 100 ms.
#
# Usage: bench/player_bench.sh [BUILD_DIR]     (default: build/plain)
# Needs: pulseaudio, pactl, parec, pacat, /usr/bin/time, python3.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/plain}
player=$build/bin/sonvelt-play
maker=$build/bin/sonvelt-make-sample
for tool in "$player" "$maker"; do
  if [ ! -x "$tool" ]; then
    echo "player_bench: $tool is missing; build the tree first (cmake --build $build)" >&2
    exit 2
  fi
done
for tool in pulseaudio pactl parec pacat python3; do
  command -v "$tool" >/dev/null || { echo "player_bench: $tool is missing" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "player_bench: /usr/bin/time is missing (Debian package 'time')" >&2; exit 2; }

seconds=30
rate=48000
work=$(mktemp -d "${TMPDIR:-/tmp}/sonvelt-bench-XXXXXX")
daemon=""
recorder=""
keepalive=""
cleanup() {
  for pid in $recorder $keepalive $daemon; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# A private daemon: no user configuration, its own runtime directory, one null sink.
export HOME=$work XDG_RUNTIME_DIR=$work XDG_CONFIG_HOME=$work
export PULSE_RUNTIME_PATH=$work PULSE_STATE_PATH=$work PULSE_COOKIE=$work/cookie
export PULSE_SERVER=unix:$work/native
unset PULSE_SINK
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=false \
  --log-target=stderr --log-level=warning \
  -L "module-native-protocol-unix auth-anonymous=1 socket=$work/native" \
  -L "module-null-sink sink_name=bench rate=$rate channels=2 format=float32le" \
  >"$work/daemon.log" 2>&1 &
daemon=$!
for _ in $(seq 100); do
  pactl info >/dev/null 2>&1 && break
  sleep 0.05
done
pactl info >/dev/null 2>&1 || { echo "player_bench: pulseaudio did not start" >&2; cat "$work/daemon.log" >&2; exit 1; }
pactl set-default-sink bench

"$maker" "$work/sample.wav" "$seconds" "$rate" 2

# One run: records the monitor, starts the player under /usr/bin/time, and prints
# "cpu_seconds peak_kb latency_ms".
run_once() {
  local raw=$work/monitor-$1.raw
  parec -d bench.monitor --format=float32le --rate=$rate --channels=2 --raw --latency-msec=10 >"$raw" &
  recorder=$!
  # Wait until the recording flows, so its frame count tells the time.
  for _ in $(seq 200); do
    [ -s "$raw" ] && break
    sleep 0.01
  done
  sleep 0.2
  local before
  before=$(stat -c %s "$raw")
  /usr/bin/time -f "%U %S %M" -o "$work/time-$1" "$player" --quiet "$work/sample.wav" >"$work/player-$1.log" 2>&1
  sleep 0.3
  kill -INT "$recorder"
  wait "$recorder" 2>/dev/null || true
  recorder=""
  python3 - "$raw" "$before" "$rate" "$work/time-$1" <<'EOF'
import array, sys
raw, before, rate, timing = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
samples = array.array("f")
with open(raw, "rb") as f:
    data = f.read()
samples.frombytes(data[: len(data) // 8 * 8])
start = before // 8
first = next((i // 2 for i in range(start * 2, len(samples)) if abs(samples[i]) > 1e-3), None)
user, system, peak = open(timing).read().split()[:3]
latency = "none" if first is None else "%.0f" % ((first - start) * 1000.0 / rate)
print("%.3f %s %s" % (float(user) + float(system), peak, latency))
EOF
}

report() {
  local label=$1 cpu=$2 peak=$3 latency=$4
  python3 - "$label" "$cpu" "$peak" "$latency" "$seconds" <<'EOF'
import sys
label, cpu, peak, latency, seconds = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), sys.argv[4], float(sys.argv[5])
share = cpu / seconds * 100.0
print(f"{label}:")
print(f"  CPU time per second of audio: {cpu / seconds * 1000.0:.2f} ms ({share:.2f}% of a core)   target < 1%")
print(f"  peak resident memory:         {peak / 1024.0:.1f} MB   target < 20 MB")
print(f"  start to first audible sample: {latency} ms   target < 100 ms")
EOF
}

echo "player_bench: $seconds s of 48 kHz stereo, real time, to a private null sink"
# An idle null sink runs with a latency of seconds and is slow to take up a new
# stream; a silent stream keeps it clocked as a real device is.
pacat -d bench --latency-msec=10 --format=float32le --rate=$rate --channels=2 /dev/zero &
keepalive=$!
sleep 0.5
read -r cpu peak latency < <(run_once active)
report "sink already running (as a real device)" "$cpu" "$peak" "$latency"
kill "$keepalive"; wait "$keepalive" 2>/dev/null || true
keepalive=""
sleep 3
read -r cpu peak latency < <(run_once idle)
report "idle null sink" "$cpu" "$peak" "$latency"
grep -h "finished" "$work"/player-*.log || { echo "player_bench: a run did not finish" >&2; cat "$work"/player-*.log >&2; exit 1; }
