#!/usr/bin/env bash
# Benchmark of sonvelt-play side by side with paplay and paplay held to 30 ms latency
# (our device's latency), on one private PulseAudio daemon (a null sink with a 10 ms
# monitor recorder attached), in one run, the players taking turns. Two files: 48 kHz
# stereo WAV and 44.1 kHz stereo FLAC. For each player it reports, per second of audio:
# the CPU time of the whole process (user + sys), the daemon's CPU time while it plays,
# the process's wake-ups (voluntary context switches), and its peak resident memory and
# the time from the start of the process to the first audible sample at the monitor;
# then sonvelt-play's ratios to the peers and each target as met or not.
#
# The first sample is read off the recorder's stream, whose writes come in 10 ms pieces,
# so one start is known only to within about 10 ms: besides the rounds, STARTS short
# plays (one second of WAV) per player measure the start alone, and their median is the
# figure reported. Beside it, "start lost ms": how much of the file's beginning never
# reached the monitor (the first recorded frames are found in the file, exactly: the
# sink holds the 16-bit samples as floats). A stream that joins a running sink is mixed
# in at once by a rewind of the sink, and what the monitor had captured of the rewound
# span it does not capture again.
#
# Usage: bench/player_bench.sh [BUILD_DIR [SECONDS [ROUNDS [STARTS]]]]   (default: build/plain 10 3 15)
# Needs: pulseaudio, pactl, parec, paplay, /usr/bin/time, python3.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/plain}
seconds=${2:-10}
rounds=${3:-3}
starts=${4:-15}
. bench/common.sh
require_bench_tools player_bench
# Runs a command under time(1) and writes "user_s system_s voluntary_switches peak_kb
# recorded_bytes" of it to a file: the CPU time from the kernel's accounting in
# microseconds (time(1) prints hundredths, too coarse for a player that spends a few
# milliseconds a second; its own share is a fraction of a millisecond), its wake-ups
# and peak memory from time(1), and the size of the recording just before the command
# starts, where its first sample is looked for.
[ -x /usr/bin/time ] || { echo "player_bench: /usr/bin/time is missing (Debian package 'time')" >&2; exit 2; }
measured() {
  local out=$1
  shift
  python3 -c '
import os, sys
out, raw = sys.argv[1], sys.argv[2]
before = os.stat(raw).st_size
pid = os.posix_spawn("/usr/bin/time", ["/usr/bin/time", "-f", "%w %M", "-o", out + ".time"] + sys.argv[3:], os.environ)
_, status, usage = os.wait4(pid, 0)
wakeups, peak = open(out + ".time").read().split()[-2:]
open(out, "w").write("%.6f %.6f %s %s %d\n" % (usage.ru_utime, usage.ru_stime, wakeups, peak, before))
sys.exit(os.waitstatus_to_exitcode(status))
' "$out" "$raw" "$@"
}

rate=48000
make_bench_work

# A private daemon with one null sink, the default.
start_private_daemon player_bench

"$maker" "$work/sample.wav" "$seconds" 48000 2
"$maker" "$work/sample.flac" "$seconds" 44100 2
"$maker" "$work/start.wav" 1 48000 2

# The 10 ms recorder stays attached for the whole run (it also keeps the null sink
# clocked at a low latency, as a real device runs); the frame count of its file tells
# the time.
start_monitor_recorder

# The daemon's CPU time so far in nanoseconds, all its threads (the scheduler's own count).
# Printed with %.0f: Debian's awk (mawk) prints %d as a 32-bit integer, which stops at
# 2^31 - 1 ns, so after 2.1 s of the daemon's CPU every play read as 0.
daemon_ticks() { cat /proc/"$daemon"/task/*/schedstat | awk '{ total += $1 } END { printf "%.0f\n", total }'; }

# One play: prints "cpu_s daemon_s wakeups peak_kb first_ms lost_ms" on one line
# (lost_ms -1 when the recorded start is not found in the file).
play_once() {
  local name=$1 file=$2 tag=$3
  local -a command
  case $name in
    sonvelt-play) command=("$player" --quiet "$file") ;;
    paplay) command=(paplay "$file") ;;
    paplay-30ms) command=(paplay --latency-msec=30 "$file") ;;
  esac
  sleep 0.3
  local ticks
  ticks=$(daemon_ticks)
  local status=0
  measured "$work/time-$tag" "${command[@]}" >"$work/log-$tag" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "player_bench: $name exited with status $status on $(basename "$file"):" >&2
    cat "$work/log-$tag" >&2
    exit 1
  fi
  local after_ticks
  after_ticks=$(daemon_ticks)
  sleep 0.2
  python3 - "$raw" "$rate" "$work/time-$tag" "$ticks" "$after_ticks" 1000000000 "$file" <<'EOF'
import array, sys, wave
raw, rate, timing = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ticks, after, hz = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
played = sys.argv[7]
user, system, wakeups, peak, before = open(timing).read().split()[:5]
before = int(before)
samples = array.array("f")
with open(raw, "rb") as f:
    f.seek(before // 8 * 8)
    data = f.read(rate * 8 * 5)  # the first 5 s after the start are enough to find the onset
samples.frombytes(data[: len(data) // 8 * 8])
first = next((i // 2 for i in range(len(samples)) if abs(samples[i]) > 1e-3), None)
latency = -1.0 if first is None else first * 1000.0 / rate
lost = -1.0
if first is not None and played.endswith(".wav"):
    with wave.open(played, "rb") as w:
        if w.getsampwidth() == 2 and w.getnchannels() == 2 and w.getframerate() == rate:
            pcm = array.array("h")
            pcm.frombytes(w.readframes(w.getnframes()))
            reference = array.array("f", (x / 32768.0 for x in pcm))
            heard_from = next((i // 2 for i in range(len(reference)) if abs(reference[i]) > 1e-3), 0)
            wanted = samples[first * 2 : first * 2 + 16].tobytes()  # 8 frames, exact
            whole = reference.tobytes()
            at = whole.find(wanted)
            while at >= 0 and at % 8:
                at = whole.find(wanted, at + 1)
            if at >= 0:
                lost = max(0, at // 8 - heard_from) * 1000.0 / rate
print("%.6f %.6f %s %s %.1f %.1f" % (float(user) + float(system), (after - ticks) / hz, wakeups, peak, latency, lost))
EOF
}

players=(sonvelt-play paplay paplay-30ms)
files=(sample.wav sample.flac)
echo "player_bench: $seconds s per play, $rounds rounds, players alternating, one private daemon (null sink, 10 ms recorder)"
for round in $(seq "$rounds"); do
  for file in "${files[@]}"; do
    for name in "${players[@]}"; do
      figures=$(play_once "$name" "$work/$file" "$round-$file-$name") || exit 1
      echo "$file $name $figures" >>"$work/results"
    done
  done
done
for start in $(seq "$starts"); do
  for name in "${players[@]}"; do
    figures=$(play_once "$name" "$work/start.wav" "start-$start-$name") || exit 1
    read -r _ _ _ _ first lost <<<"$figures"
    echo "$name $first $lost" >>"$work/starts"
  done
done
if ! grep -q . "$work/results"; then
  echo "player_bench: no results" >&2
  exit 1
fi
touch "$work/starts"

python3 - "$work/results" "$seconds" "$work/starts" <<'EOF'
import statistics, sys
path, seconds, starts_path = sys.argv[1], float(sys.argv[2]), sys.argv[3]
starts = {}
losses = {}
for line in open(starts_path):
    name, first, lost = line.split()
    if float(first) >= 0:
        starts.setdefault(name, []).append(float(first))
    if float(lost) >= 0:
        losses.setdefault(name, []).append(float(lost))
rows = {}
for line in open(path):
    file, name, cpu, daemon, wakeups, peak, first, _lost = line.split()
    rows.setdefault((file, name), []).append((float(cpu), float(daemon), int(wakeups), int(peak), float(first)))

def med(values):
    return statistics.median(values)

summary = {}
for (file, name), runs in sorted(rows.items()):
    cpu = med([r[0] for r in runs]) / seconds * 1000.0
    daemon = med([r[1] for r in runs]) / seconds * 1000.0
    wakeups = med([r[2] for r in runs]) / seconds
    peak = max(r[3] for r in runs) / 1024.0
    firsts = starts.get(name) or [r[4] for r in runs if r[4] >= 0]
    first = med(firsts) if firsts else float("nan")
    lost = med(losses[name]) if losses.get(name) else float("nan")
    summary[(file, name)] = (cpu, daemon, wakeups, peak, first, lost)

for file in ("sample.wav", "sample.flac"):
    label = "48 kHz stereo WAV" if file.endswith("wav") else "44.1 kHz stereo FLAC"
    print(f"\n{label} (medians of {len(rows[(file, 'sonvelt-play')])} plays; first sample: of "
          f"{len(starts.get('sonvelt-play', []))} starts of a one-second WAV)")
    print(f"  {'player':<14}{'CPU ms/s':>10}{'daemon ms/s':>13}{'wake-ups/s':>12}{'peak MB':>9}{'first ms':>10}"
          f"{'start lost ms':>15}")
    for name in ("sonvelt-play", "paplay", "paplay-30ms"):
        cpu, daemon, wakeups, peak, first, lost = summary[(file, name)]
        print(f"  {name:<14}{cpu:>10.2f}{daemon:>13.2f}{wakeups:>12.0f}{peak:>9.1f}{first:>10.1f}{lost:>15.1f}")
    ours, peer, peer30 = summary[(file, "sonvelt-play")], summary[(file, "paplay")], summary[(file, "paplay-30ms")]
    ratio = lambda a, b: f"{a / b:.2f}" if b > 0 else "n/a"
    print(f"  ratios sonvelt-play / paplay:      CPU {ratio(ours[0], peer[0])}  daemon {ratio(ours[1], peer[1])}  wake-ups {ratio(ours[2], peer[2])}")
    print(f"  ratios sonvelt-play / paplay-30ms: CPU {ratio(ours[0], peer30[0])}  daemon {ratio(ours[1], peer30[1])}  wake-ups {ratio(ours[2], peer30[2])}")
    met = lambda ok: "met" if ok else "NOT met"
    print(f"  target CPU per audio second <= paplay --latency-msec=30 (ratio <= 1.0): {met(ours[0] <= peer30[0])}")
    print(f"  target daemon CPU for our stream <= paplay at 30 ms (ratio <= 1.0):    {met(ours[1] <= peer30[1])}")
    print(f"  target first sample at the sink <= 15 ms:                             {met(ours[4] <= 15.0)}")
EOF
