#!/usr/bin/env bash
# Start-up and idle figures of the window program under Xvfb (Mesa llvmpipe):
#  - start-up: from the process start to its "ready" file (end of the first frame), live mode
#    (engine started) and fixture mode, best and median of five runs;
#  - idle: CPU time the process takes over ten seconds in which nothing changes, as a share of
#    one core.
# usage: figures.sh PROGRAM
set -euo pipefail
program="$1"
if [ -z "${FIGURES_INSIDE_XVFB:-}" ]; then
  export FIGURES_INSIDE_XVFB=1
  exec xvfb-run -a -s "-screen 0 1440x900x24 -nolisten tcp" "$0" "$@"
fi
export LIBGL_ALWAYS_SOFTWARE=1
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

ms_now() { local ns; ns=$(date +%s%N); echo $((ns / 1000000)); }

startup() {  # mode -> milliseconds to ready
  local mode="$1" dir
  dir="$(mktemp -d -p "$work")"
  local start end
  start=$(ms_now)
  if [ "$mode" = fixture ]; then
    OPC_LUMVAR_FIXTURE=1 OPC_LUMVAR_CONFIG_DIR="$dir" OPC_LUMVAR_READY_FILE="$dir/ready" "$program" &
  else
    OPC_LUMVAR_CONFIG_DIR="$dir" OPC_LUMVAR_READY_FILE="$dir/ready" "$program" &
  fi
  local pid=$!
  for _ in $(seq 1 3000); do
    [ -s "$dir/ready" ] && break
    sleep 0.002
  done
  end=$(ms_now)
  echo $((end - start)) >> "$work/$mode.times"
  if [ "${2:-}" = idle ]; then
    sleep 2
    local hz t0 t1
    hz=$(getconf CLK_TCK)
    t0=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
    sleep 10
    t1=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
    awk -v a="$t0" -v b="$t1" -v hz="$hz" 'BEGIN { printf "idle: %.2f %% of a core over 10 s\n", (b - a) / hz / 10 * 100 }'
  fi
  kill -TERM "$pid"
  wait "$pid" || true
}

for mode in live fixture; do
  for _ in 1 2 3 4 5; do startup "$mode"; done
  sort -n "$work/$mode.times" | awk -v m="$mode" '{ t[NR] = $1 } END { printf "start-up to ready, %s: best %d ms, median %d ms\n", m, t[1], t[3] }'
done
startup fixture idle
