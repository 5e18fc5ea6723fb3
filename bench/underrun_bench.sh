#!/usr/bin/env bash
# Underruns under CPU load: sonvelt-play side by side with paplay held to 30 ms latency
# (our device's latency), on one private PulseAudio daemon (a null sink with a 10 ms
# monitor recorder attached, as a real device clocks it), in one run. For each load of
# N busy loops (ordinary processes at the players' own priority) the players take turns,
# a few plays each, and every play is found in the monitor's float32 recording and
# checked for gaps.
#
# A gap is a run of at least 0.5 ms of exact digital silence (every channel 0.0) between
# the first and the last non-silent frame of the play: silence before the programme
# starts (start-up latency) and after it ends (drain) is never counted, and the sample
# itself is first run through the same detector, which must find no gap in it (its
# fades and zero crossings are not gaps). Each recorded programme is also placed in the
# sample (the sink holds the 16-bit samples exactly as floats): "lead ms" is the most of
# the sample's start a play lost as its stream joined the running sink (start-up, not an
# underrun), and a span lost later (dropped instead of padded) shows as "dropped ms".
#
# Players: sonvelt-play as it runs (its audio thread asks for real-time scheduling the
# first time it falls behind the server, and gets it where the process may set SCHED_RR
# or RealtimeKit grants it; the policy line says whether any play needed it); where this
# script may take that right away (root with setpriv), also sonvelt-play without it,
# which shows what the engine does on ordinary scheduling; and paplay --latency-msec=30.
# Target per load: sonvelt-play has no more gaps than paplay at 30 ms.
#
# Two server set-ups take turns too. "as started": the daemon schedules itself as it
# does on a desktop (its sink thread real-time, its main thread, which takes every
# client's writes and hands them to the sink thread, at raised nice). Under enough load
# that main thread is late as well, and a stream runs dry at the server whatever its
# client did. "server rr": the main thread is raised to SCHED_RR above the sink thread's
# priority, so a gap is the player's own lateness. Where the script cannot raise it,
# only the first set-up runs.
#
# Usage: bench/underrun_bench.sh [BUILD_DIR [SECONDS [PLAYS [LOADS]]]]
#        (default: build/bench 8 3 "16 32 64")
# Needs: pulseaudio, pactl, parec, paplay, python3; setpriv (util-linux) for the
# row without real-time scheduling.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/bench}
seconds=${2:-8}
plays=${3:-3}
loads=${4:-16 32 64}
. bench/common.sh
require_bench_tools underrun_bench

rate=48000
work=$(mktemp -d "${TMPDIR:-/tmp}/sonvelt-underrun-XXXXXX")
daemon=""
recorder=""
loopers=()
stop_loops() {
  for pid in "${loopers[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${loopers[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  loopers=()
}
cleanup() {
  stop_loops
  for pid in $recorder $daemon; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [ -n "${UNDERRUN_BENCH_KEEP:-}" ] && echo "underrun_bench: kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM  # the busy loops and the daemon go with an interrupted run too

# A private daemon with one null sink, the default.
start_private_daemon underrun_bench

sample=$work/sample.wav
"$maker" "$sample" "$seconds" "$rate" 2

setups=(as-started)
if chrt -r -p 6 "$daemon" >/dev/null 2>&1; then
  chrt -o -p 0 "$daemon"
  setups=(as-started server-rr)
fi
# The daemon's main thread is the daemon's first thread; it keeps its nice value.
use_setup() {
  case $1 in
    as-started) chrt -o -p 0 "$daemon" ;;
    server-rr) chrt -r -p 6 "$daemon" ;;
  esac
}

players=(sonvelt-play paplay-30ms)
# Without CAP_SYS_NICE (and with RLIMIT_RTPRIO 0 and no RealtimeKit on the bus) the
# audio thread's request for SCHED_RR is refused and it runs as an ordinary thread.
no_rt=(setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice)
if command -v setpriv >/dev/null && "${no_rt[@]}" true 2>/dev/null &&
  ! "${no_rt[@]}" bash -c 'ulimit -r 0 2>/dev/null; chrt -r 1 true' 2>/dev/null; then
  players=(sonvelt-play sonvelt-play-no-rt paplay-30ms)
fi

start_monitor_recorder

# The scheduling policy of a thread named NAME in process PID ("-" when there is none).
thread_policy() {
  local pid=$1 name=$2 task
  for task in /proc/"$pid"/task/*; do
    if [ "$(cat "$task/comm" 2>/dev/null)" = "$name" ]; then
      chrt -p "$(basename "$task")" 2>/dev/null | awk -F': ' '/policy/ { print $2; exit }'
      return
    fi
  done
  echo "-"
}

# One play: appends "setup load player play begin_byte end_byte policy" to the results.
play_once() {
  local setup=$1 load=$2 name=$3 round=$4
  local -a command
  case $name in
    sonvelt-play) command=("$player" --quiet "$sample") ;;
    sonvelt-play-no-rt) command=("${no_rt[@]}" "$player" --quiet "$sample") ;;
    paplay-30ms) command=(paplay --latency-msec=30 "$sample") ;;
  esac
  sleep 0.3
  local begin end status=0 policy="-"
  begin=$(stat -c %s "$raw")
  timeout $((seconds * 3 + 20)) "${command[@]}" >"$work/log" 2>&1 &
  local pid=$!
  if [ "$name" != paplay-30ms ]; then
    sleep 1
    local child
    child=$(pgrep -P "$pid" -x sonvelt-play || true)
    [ -n "$child" ] && policy=$(thread_policy "$child" sonvelt-audio | tr ' ' _)
  fi
  wait "$pid" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "underrun_bench: $name exited with status $status:" >&2
    cat "$work/log" >&2
    exit 1
  fi
  sleep 0.5  # the recorder's latency and the sink's drain: the tail reaches the file
  end=$(stat -c %s "$raw")
  echo "$setup $load $name $round $begin $end ${policy:--}" >>"$work/results"
}

echo "underrun_bench: $seconds s sample, $plays plays per player, load and server set-up, all taking turns;"
echo "  one private daemon (null sink, 10 ms recorder), set-ups: ${setups[*]}; loads: $loads busy loops on $(nproc) CPUs"
echo "  (load average before the run: $(cut -d' ' -f1-3 /proc/loadavg); other work on the machine counts too)"
for load in $loads; do
  for _ in $(seq "$load"); do
    bash -c 'while :; do :; done' &
    loopers+=($!)
  done
  sleep 1
  for round in $(seq "$plays"); do
    for setup in "${setups[@]}"; do
      use_setup "$setup"
      for name in "${players[@]}"; do
        play_once "$setup" "$load" "$name" "$round"
      done
    done
  done
  stop_loops
done

python3 - "$raw" "$sample" "$work/results" "$rate" "$loads" "${players[*]}" "${setups[*]}" <<'EOF'
import array, sys, wave

raw, sample, results, rate = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
loads = [int(n) for n in sys.argv[5].split()]
players = sys.argv[6].split()
setups = sys.argv[7].split()
min_gap = rate // 2000  # 0.5 ms

def programme(frames, zero):
    """First and one past the last non-silent frame, and the gaps between them as
    (start, length) runs of at least min_gap silent frames."""
    first = next((i for i, f in enumerate(frames) if f & zero), None)
    if first is None:
        return None, None, []
    last = len(frames) - next(i for i, f in enumerate(reversed(frames)) if f & zero)
    gaps, run_start = [], None
    for i in range(first, last):
        if frames[i] & zero:
            if run_start is not None and i - run_start >= min_gap:
                gaps.append((run_start, i - run_start))
            run_start = None
        elif run_start is None:
            run_start = i
    return first, last, gaps

# The sample through the same detector: 16-bit stereo frames as 32-bit words.
with wave.open(sample, "rb") as w:
    assert w.getsampwidth() == 2 and w.getnchannels() == 2 and w.getframerate() == rate
    data = w.readframes(w.getnframes())
sample_frames = memoryview(data).cast("I")
first, last, gaps = programme(sample_frames, 0xFFFFFFFF)
if first is None or gaps:
    print(f"underrun_bench: the detector finds {len(gaps)} gaps in the sample itself; it cannot count plays")
    sys.exit(1)
sample_last = last
# The sample as the sink holds it (16-bit to float is exact), to find where in the
# sample a recorded programme starts: a stream can lose its first milliseconds as it
# joins a running sink, which is start-up, not a dropped span.
reference = array.array("h")
reference.frombytes(data)
reference = array.array("f", (x / 32768.0 for x in reference)).tobytes()

# Float32 stereo frames as 64-bit words; -0.0 is silence too.
with open(raw, "rb") as f:
    recording = f.read()
rows = {}
policies = {}
for line in open(results):
    setup, load, name, play, begin, end, policy = line.split()
    begin, end = int(begin) // 8 * 8, int(end) // 8 * 8
    frames = memoryview(recording[begin:end]).cast("Q")
    first, last, gaps = programme(frames, 0x7FFFFFFF7FFFFFFF)
    if first is None:
        print(f"underrun_bench: {name} play {play} under {load} loops left nothing at the sink")
        sys.exit(1)
    gap_frames = sum(n for _, n in gaps)
    at = reference.find(recording[begin + first * 8 : begin + first * 8 + 64])
    while at >= 0 and at % 8:
        at = reference.find(recording[begin + first * 8 : begin + first * 8 + 64], at + 1)
    start = at // 8 if at >= 0 else 0
    dropped = max(0, sample_last - start - (last - first - gap_frames))
    rows.setdefault((setup, int(load), name), []).append((len(gaps), gap_frames, dropped, start if at >= 0 else -1))
    if policy != "-":
        policies.setdefault(name, set()).add(policy)

ms = lambda frames: frames * 1000.0 / rate
print(f"\nsample: {ms(sample_last) / 1000:.2f} s of programme, no gap in it by the detector (gap: >= 0.5 ms of exact silence)")
for name in players:
    if name in policies:
        print(f"  {name}: audio thread policy seen during plays: {', '.join(sorted(policies[name]))}")
labels = {"as-started": "server as started (main thread at raised nice, sink thread real-time)",
          "server-rr": "server main thread raised to SCHED_RR (only the players' own lateness left)"}
met_all = {}
for setup in setups:
    print(f"\n{labels[setup]}")
    print(f"  {'loops':>5}  {'player':<20}{'plays':>6}{'gaps':>6}{'gap ms':>9}{'dropped ms':>12}{'lead ms':>10}  per play (gaps/ms)")
    verdicts = []
    met_all[setup] = True
    for load in loads:
        totals = {}
        for name in players:
            runs = rows[(setup, load, name)]
            count = sum(r[0] for r in runs)
            frames = sum(r[1] for r in runs)
            dropped = sum(r[2] for r in runs)
            totals[name] = (count, frames)
            late = [ms(r[3]) for r in runs if r[3] >= 0]
            lead = f"{max(late):.1f}" if len(late) == len(runs) else "?"
            per_play = " ".join(f"{r[0]}/{ms(r[1]):.0f}" for r in runs)
            print(f"  {load:>5}  {name:<20}{len(runs):>6}{count:>6}{ms(frames):>9.1f}{ms(dropped):>12.1f}{lead:>10}  {per_play}")
        peer = totals["paplay-30ms"]
        for name in players:
            if name == "paplay-30ms":
                continue
            ours = totals[name]
            ratio = f"{ours[0] / peer[0]:.2f}" if peer[0] else ("1.00" if ours[0] == 0 else "inf")
            ratio_ms = f"{ours[1] / peer[1]:.2f}" if peer[1] else ("1.00" if ours[1] == 0 else "inf")
            ok = ours[0] <= peer[0]
            if name == "sonvelt-play":
                met_all[setup] = met_all[setup] and ok
            verdicts.append((load, name, ratio, ratio_ms, ok))
    for load, name, ratio, ratio_ms, ok in verdicts:
        label = "target" if name == "sonvelt-play" else "(for comparison)"
        print(f"  {load:>2} loops: {name} / paplay-30ms gaps {ratio}, gap ms {ratio_ms}; "
              f"{label} no more underruns than paplay at 30 ms: {'met' if ok else 'NOT met'}")
print()
for setup in setups:
    print(f"all loads, {setup}: sonvelt-play no more underruns than paplay at 30 ms: {'met' if met_all[setup] else 'NOT met'}")
EOF
