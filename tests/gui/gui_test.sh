#!/usr/bin/env bash
# Drives the real window program under Xvfb: waits for "ready", presses the shortcuts a user
# would, compares screenshots of a fixture run with the committed golden images (with a
# tolerance for rasteriser noise), closes the window and checks the exit status and the
# saved settings.
#
# usage: gui_test.sh fixture|live PROGRAM OUTPUT_DIR
# UPDATE_GOLDEN=1 replaces the golden images with this run's screenshots.
set -euo pipefail

mode="$1" program="$2" out="$3"
here="$(cd "$(dirname "$0")" && pwd)"
golden="$here/golden"
mkdir -p "$out"
work="$(mktemp -d)"
xvfb_pid=""
stop_xvfb() { [ -z "$xvfb_pid" ] || kill -TERM "$xvfb_pid" 2>/dev/null || true; }
trap 'stop_xvfb; rm -rf "$work"' EXIT

# Our own X server on a display it picks itself: `xvfb-run -a` can hand two runs started
# together on one machine the same display, and then one run's keys reach the other's window.
exec 8> "$work/display"
Xvfb -displayfd 8 -screen 0 1440x900x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 8>&-
display=""
for _ in $(seq 1 100); do
  display="$(head -n 1 "$work/display")"
  [ -n "$display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$display" ]; then
  echo "FAIL: Xvfb did not start: $(cat "$work/xvfb.log")"
  stop_xvfb
  exit 1
fi
export DISPLAY=":$display"

export LIBGL_ALWAYS_SOFTWARE=1
export OPC_LUMVAR_CONFIG_DIR="$work/config"
export OPC_LUMVAR_READY_FILE="$work/ready"
export OPC_LUMVAR_RECORDINGS_DIR="$work/recordings"
unset OPC_LUMVAR_FIXTURE OPC_LUMVAR_SMOKE_MODE
if [ "$mode" = fixture ]; then export OPC_LUMVAR_FIXTURE=1; fi
export OPC_LUMVAR_SIM_PORT=0

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Live mode: the bench simulator on a free port, and a node-opcua peer on another, saved as
# the one connection.
peer_pid=""
stop_peer() { [ -z "$peer_pid" ] || kill -TERM "$peer_pid" 2>/dev/null || true; }
trap 'stop_peer; stop_xvfb; rm -rf "$work"' EXIT
peer_dir="$here/../interop/peer"
if [ "$mode" = live ] && [ -d "$peer_dir/node_modules" ] && command -v node >/dev/null; then
  port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  mkfifo "$work/peer.in"
  node "$peer_dir/server.js" "$port" "$work/peer-pki" < "$work/peer.in" > "$work/peer.out" 2>&1 &
  peer_pid=$!
  exec 9> "$work/peer.in"  # the peer stops when this end closes
  url=""
  for _ in $(seq 1 300); do
    url="$(sed -n 's/^LISTENING //p' "$work/peer.out")"
    [ -n "$url" ] && break
    sleep 0.1
  done
  if [ -z "$url" ]; then
    echo "FAIL: the node-opcua peer did not start: $(cat "$work/peer.out")"
    exit 1
  fi
  mkdir -p "$work/config"
  cat > "$work/config/workspace.json" <<JSON
{
  "version": 1,
  "sites": ["Lab"],
  "profiles": [{"id": "peer", "name": "Peer server", "site": "Lab", "url": "$url", "policy": "None",
                "mode": "None", "login": {"kind": "Anonymous"}}]
}
JSON
fi

"$program" &
pid=$!
for _ in $(seq 1 300); do
  [ -f "$work/ready" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ "$(cat "$work/ready" 2>/dev/null)" != "ready" ]; then
  kill -KILL "$pid" 2>/dev/null || true
  echo "FAIL: the program never wrote its ready file"
  exit 1
fi

# Mapped, not just created: keys sent to a window that is not viewable yet are lost.
window="$(xdotool search --sync --onlyvisible --limit 1 --name '^OPC Lumvar$')"
xdotool windowfocus --sync "$window" 2>/dev/null || true

# Screenshot NAME: compares with the golden image of that name (fixture runs only).
shot() {
  sleep "${2:-0.8}"
  import -window root "$out/$1.png"
  [ "$mode" = fixture ] || return 0
  if [ -n "${UPDATE_GOLDEN:-}" ]; then
    cp "$out/$1.png" "$golden/$1.png"
    return 0
  fi
  if [ ! -f "$golden/$1.png" ]; then
    fail "no golden image $1.png"
    return 0
  fi
  local differing
  differing="$(compare -metric AE -fuzz 12% "$golden/$1.png" "$out/$1.png" "$out/$1-diff.png" 2>&1 >/dev/null || true)"
  differing="${differing%% *}"
  # At most half a percent of the 1440 x 900 pixels may differ beyond the fuzz.
  if ! [[ "$differing" =~ ^[0-9.e+]+$ ]] || awk -v d="$differing" 'BEGIN { exit !(d > 6480) }'; then
    fail "$1.png differs from the golden image in $differing pixels (see $out/$1-diff.png)"
  fi
}

key() { xdotool key --clearmodifiers "$@"; sleep 0.15; }

if [ "$mode" = fixture ]; then
  shot fixture-start
  # The first key event a fresh Xvfb delivers is lost (xdotool's keymap change); a lone Shift
  # spends it. Then typed straight after the palette opens: the first character must count.
  key shift
  key ctrl+k
  xdotool type --delay 30 "pause"
  shot fixture-palette
  key Return
  shot fixture-paused
  key ctrl+b
  key ctrl+w
  key ctrl+Tab
  key ctrl+shift+l
  shot fixture-light 5
else
  shot live-start
  key ctrl+k
  key Escape
  # Connected shows as the status dot at the end of a server's row in the explorer: violet
  # for the bench simulator, green for any other server.
  wait_connected() {
    local colour="$1" what="$2" count
    for _ in $(seq 1 100); do
      sleep 0.2
      import -window root "$out/live-connected.png"
      # grep reads the whole listing: a grep that stops early would break the pipe.
      count="$(convert "$out/live-connected.png" -crop 300x790+40+76 +repage txt:- | grep -ci "#$colour" || true)"
      [ "${count:-0}" -gt 0 ] && return 0
    done
    fail "$what never showed as connected"
  }
  # The bench simulator starts with the window and its connection opens by itself.
  wait_connected 8B6FE0 "the bench simulator"
  if [ -n "$peer_pid" ]; then
    # Searching the explorer for it leaves the "Lab" site and the peer's row as the first two
    # rows; the row's context menu starts with Connect.
    xdotool mousemove 180 86 click 1
    sleep 0.3
    xdotool type --delay 30 "peer"
    sleep 0.5
    xdotool mousemove 150 143 click 3
    sleep 0.5
    xdotool mousemove 200 183 click 1
    wait_connected 5FB865 "the peer's connection"
  fi
fi

kill -TERM "$pid"
status=0
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  kill -KILL "$pid"
  fail "the program did not end within 10 s of the close request"
fi
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status"

settings="$work/config/settings.json"
if [ "$mode" = fixture ]; then
  if [ ! -f "$settings" ]; then
    fail "settings.json was not saved"
  elif ! grep -q '"dark": false' "$settings"; then
    fail "settings.json does not hold the light theme: $(cat "$settings")"
  fi
else
  [ ! -f "$settings" ] || fail "settings.json written without a change"
fi

if [ "$failures" -ne 0 ]; then
  echo "0 passed, $failures failed"
  exit 1
fi
echo "gui: 1 passed, 0 failed"
