# Sourced by the benchmark scripts (which run from the source root).

# Checks that the build `$build` has the player and the sample maker and that the audio
# tools are installed; sets $player and $maker. $1 names the caller in errors.
require_bench_tools() {
  local who=$1
  player=$build/bin/sonvelt-play
  maker=$build/bin/sonvelt-make-sample
  for tool in "$player" "$maker"; do
    if [ ! -x "$tool" ]; then
      echo "$who: $tool is missing; build the tree first (cmake --build $build)" >&2
      exit 2
    fi
  done
  for tool in pulseaudio pactl parec paplay python3; do
    command -v "$tool" >/dev/null || { echo "$who: $tool is missing" >&2; exit 2; }
  done
}

# Starts a private PulseAudio daemon in the directory
# $work with one null sink "bench" at $rate Hz, stereo float, and makes it the default;
# points this shell's libpulse clients (players, pactl, parec) at it and nowhere else.
# Sets $daemon to its pid (the caller's clean-up ends it). $1 names the caller in errors.
start_private_daemon() {
  local who=$1
  # No user configuration, its own runtime directory.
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
  pactl info >/dev/null 2>&1 || { echo "$who: pulseaudio did not start" >&2; cat "$work/daemon.log" >&2; exit 1; }
  pactl set-default-sink bench
}

# Attaches a 10 ms recorder to the bench sink's monitor for the whole run, writing raw
# float frames to $raw (=$work/monitor.raw; the file's size tells the time); sets
# $recorder to its pid and returns once it records.
start_monitor_recorder() {
  raw=$work/monitor.raw
  parec -d bench.monitor --format=float32le --rate=$rate --channels=2 --raw --latency-msec=10 >"$raw" &
  recorder=$!
  for _ in $(seq 200); do
    [ -s "$raw" ] && break
    sleep 0.01
  done
  sleep 0.5
}

# Makes the run's work directory $work and sets the clean-up on exit: the monitor
# recorder and the private daemon ($recorder, $daemon, when started) are ended and the
# directory removed.
make_bench_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/sonvelt-bench-XXXXXX")
  daemon=""
  recorder=""
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for pid in $recorder $daemon; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
