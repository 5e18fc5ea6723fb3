#!/usr/bin/env bash
# Benchmark of how soon sonvelt-play exits after the end of what it plays, side by side
# with paplay (which drains its stream) on one private PulseAudio daemon (a null sink
# with a 10 ms monitor recorder attached), in one run, the players taking turns on short
# files of noise that is loud to the last frame. For each player it reports the time
# from the last sample reaching the recorder to the process's exit (the recorder's file
# size at the exit tells where the exit falls in the recording, to within its 10 ms
# pieces), the median over PLAYS plays, and how many plays cut the end; then
# sonvelt-play's figure against the output's latency and paplay's, each target as met
# or not. (PulseAudio only; on PipeWire, PulsePlayer.ShortSoundsArriveWholeToTheEnd with
# SONVELT_TEST_SERVER=pipewire prints a rougher figure of the same.)
#
# With BASELINE_BUILD (another build of the player, the one before a change) that
# player takes its turns too, and the processing thread's wake-ups per second while a
# file plays are reported for both (its voluntary context switches over three seconds):
# what asking the server for the stream's latency costs.
#
# Usage: bench/player_end_bench.sh [BUILD_DIR [PLAYS [BASELINE_BUILD]]]   (default: build/plain 15)
# Needs: pulseaudio, pactl, parec, paplay, python3.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/plain}
plays=${2:-15}
baseline=${3:-}
. bench/common.sh
require_bench_tools player_end_bench
if [ -n "$baseline" ] && [ ! -x "$baseline/bin/sonvelt-play" ]; then
  echo "player_end_bench: $baseline/bin/sonvelt-play is missing" >&2
  exit 2
fi

rate=48000
make_bench_work

start_private_daemon player_end_bench

# Noise of 0.2 to 0.5 in size to the last frame (16-bit WAV): its last audible sample
# is its last frame. Short sounds, as a script that plays many of them does.
python3 - "$work" "$rate" <<'EOF'
import random, struct, sys, wave
work, rate = sys.argv[1], int(sys.argv[2])
random.seed(5)
for name, seconds in (("short.wav", 0.3), ("long.wav", 5.0)):
    frames = int(rate * seconds)
    data = bytearray()
    for _ in range(frames * 2):
        v = random.uniform(0.2, 0.5) * random.choice((-1, 1))
        data += struct.pack("<h", int(v * 32767))
    with wave.open(work + "/" + name, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(data))
EOF
start_monitor_recorder

# One play of $2 by player $1: prints "exit_ms cut", the exit's time after the last
# audible sample reached the recorder, and 1 when the recording's last 10 ms of sound
# are not the file's last 10 ms (the end was cut), else 0.
play_once() {
  local name=$1 file=$2
  local -a command
  case $name in
    sonvelt-play) command=("$player" --quiet "$file") ;;
    baseline) command=("$baseline/bin/sonvelt-play" --quiet "$file") ;;
    paplay) command=(paplay "$file") ;;
  esac
  sleep 0.3
  python3 - "$raw" "$rate" "$file" "${command[@]}" <<'EOF'
import array, os, sys, time, wave
raw, rate, source = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with wave.open(source) as w:
    tail = array.array("h")
    w.setpos(w.getnframes() - 480)
    tail.frombytes(w.readframes(480))  # the file's last 10 ms
before = os.stat(raw).st_size // 8 * 8
pid = os.posix_spawnp(sys.argv[4], sys.argv[4:], os.environ)
_, status = os.waitpid(pid, 0)
at_exit = os.stat(raw).st_size // 8  # frames recorded when the player had exited
if os.waitstatus_to_exitcode(status) != 0:
    sys.exit("player exited with %d" % os.waitstatus_to_exitcode(status))
time.sleep(0.4)  # what the sink still held reaches the recorder
samples = array.array("f")
with open(raw, "rb") as f:
    f.seek(before)
    data = f.read()
samples.frombytes(data[: len(data) // 8 * 8])
loud = [i // 2 for i in range(len(samples)) if abs(samples[i]) > 0.1]
if not loud:
    sys.exit("nothing audible reached the sink")
last = loud[-1]
# The recording's last 10 ms of sound must be the file's: 1 when the end was cut.
heard = samples[(last + 1 - 480) * 2 : (last + 1) * 2]
cut = len(heard) != len(tail) or any(abs(a - b / 32768.0) > 1e-4 for a, b in zip(heard, tail))
print("%.1f %d" % ((at_exit - before // 8 - (last + 1)) * 1000.0 / rate, int(cut)))
EOF
}

players=(sonvelt-play paplay)
[ -n "$baseline" ] && players+=(baseline)
echo "player_end_bench: $plays plays of 0.3 s of noise per player, players alternating, one private daemon (null sink, 10 ms recorder)"
for _ in $(seq "$plays"); do
  for name in "${players[@]}"; do
    figures=$(play_once "$name" "$work/short.wav") || { echo "player_end_bench: $name failed" >&2; exit 1; }
    echo "$name $figures" >>"$work/results"
  done
done

# The processing thread's wake-ups per second: its voluntary context switches from 1 s
# to 4 s into a 5 s play.
wakeups_once() {
  local binary=$1
  "$binary" --quiet "$work/long.wav" &
  local pid=$!
  sleep 1
  local tid="" n0="" n1=""
  for task in /proc/"$pid"/task/*; do
    [ "$(cat "$task/comm" 2>/dev/null)" = sonvelt-audio ] && tid=$task
  done
  [ -n "$tid" ] && n0=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$tid/status")
  sleep 3
  [ -n "$tid" ] && n1=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$tid/status" 2>/dev/null || true)
  wait "$pid"
  if [ -n "$n0" ] && [ -n "$n1" ]; then echo $(((n1 - n0) / 3)); else echo -1; fi
}
if [ -n "$baseline" ]; then
  for _ in 1 2 3; do
    echo "wakeups sonvelt-play $(wakeups_once "$player")" >>"$work/results"
    echo "wakeups baseline $(wakeups_once "$baseline/bin/sonvelt-play")" >>"$work/results"
  done
fi
latency_ms=$(pactl list sinks | awk '/^\s*Latency:/ { print $2 / 1000; exit }')

python3 - "$work/results" "$latency_ms" <<'EOF'
import statistics, sys
path, sink_ms = sys.argv[1], float(sys.argv[2] or 0)
exits, cut, wakeups = {}, {}, {}
for line in open(path):
    fields = line.split()
    if fields[0] == "wakeups":
        if int(fields[2]) >= 0:
            wakeups.setdefault(fields[1], []).append(int(fields[2]))
        continue
    exits.setdefault(fields[0], []).append(float(fields[1]))
    cut.setdefault(fields[0], []).append(int(fields[2]))
print("%-13s %10s %10s %10s %s" % ("player", "median ms", "min ms", "max ms", "plays that cut the end"))
for name in exits:
    e = exits[name]
    print("%-13s %10.1f %10.1f %10.1f %d of %d" % (name, statistics.median(e), min(e), max(e),
                                                 sum(cut[name]), len(e)))
for name, w in wakeups.items():
    print("processing-thread wake-ups per second, %s: %s (median %d)" % (name, " ".join(map(str, w)), statistics.median(w)))
ours = statistics.median(exits["sonvelt-play"])
peer = statistics.median(exits["paplay"])
# The stream's 30 ms target, the sink's latency, and the teardown: within 60 ms of the
# end reaching the recorder, where the fixed 100 ms wait took about 105.
targets = [
    ("sonvelt-play cuts none of the ends", sum(cut["sonvelt-play"]) == 0),
    ("sonvelt-play exits within 60 ms of the end reaching the recorder (median %.1f ms)" % ours, ours <= 60.0),
    ("sonvelt-play exits no later than paplay + 30 ms (%.1f vs %.1f ms)" % (ours, peer), ours <= peer + 30.0),
]
if "baseline" in exits:
    before = statistics.median(exits["baseline"])
    targets.append(("sonvelt-play exits sooner than the baseline (%.1f vs %.1f ms)" % (ours, before), ours < before))
if "baseline" in wakeups and "sonvelt-play" in wakeups:
    extra = statistics.median(wakeups["sonvelt-play"]) - statistics.median(wakeups["baseline"])
    targets.append(("at most 5 more processing-thread wake-ups a second than the baseline (%+d)" % extra, extra <= 5))
for text, met in targets:
    print("target: %s: %s" % (text, "met" if met else "NOT met"))
EOF
