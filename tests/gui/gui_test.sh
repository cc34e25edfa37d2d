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
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
start_xvfb

# Live mode: the bench simulator on a free port, and a node-opcua peer on another, saved as
# the one connection.
peer_dir="$here/../interop/peer"
if [ "$mode" = live ] && [ -d "$peer_dir/node_modules" ] && command -v node >/dev/null; then
  # Below the range outgoing connections take their ports from, so none takes it meanwhile.
  port="$(free_port)"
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

start_program "$program"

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
  # The dialogs in the light theme: About, and the connection dialog of a new connection.
  palette "about opc"
  shot fixture-about
  key Escape
  [ -n "${UPDATE_GOLDEN:-}" ] || wait_like fixture-light
  key ctrl+n
  shot fixture-connection
  key Escape
  # The next palette once the dialog has gone, so the screenshots after it show no fading card.
  [ -n "${UPDATE_GOLDEN:-}" ] || wait_like fixture-light
  # The site prompt opened from the palette takes the keyboard: the typed name shows in it.
  palette "new site"
  sleep 0.5
  xdotool type --delay 30 "Line 7"
  shot fixture-site
  key Escape
  [ -n "${UPDATE_GOLDEN:-}" ] || wait_like fixture-light
  # The server page and a node page from the palette: the fixture shows its canned server.
  palette "treatment scada"
  shot fixture-server
  palette "intake.p101.speed"
  shot fixture-node
else
  shot live-start
  key ctrl+k
  key Escape
  # Connected shows as the status dot at the end of a server's row in the explorer: violet
  # for the bench simulator, green for any other server.
  # The bench simulator starts with the window and its connection opens by itself.
  wait_colour 8B6FE0 300x790+40+76 "the bench simulator never showed as connected"
  if [ -n "$peer_pid" ]; then
    # Searching the explorer for it leaves the "Lab" site and the peer's row as the first two
    # rows; the row's context menu starts with Connect.
    xdotool mousemove 180 86 click 1
    sleep 0.3
    xdotool type --delay 30 "peer"
    sleep 0.5
    # The buttons are held for a moment: a press and release that land between two frames
    # never show as a click. A menu pick lost under load is tried again.
    for _ in 1 2 3; do
      xdotool mousemove 150 143 mousedown 3 sleep 0.1 mouseup 3
      sleep 0.5
      xdotool mousemove 200 183 mousedown 1 sleep 0.1 mouseup 1
      wait_colour 5FB865 300x790+40+76 "" 40 && break
      key Escape
    done
    [ "$(count_colour 5FB865 300x790+40+76)" -gt 0 ] || fail "the peer's connection never showed as connected"
  fi
fi

close_program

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

finish
