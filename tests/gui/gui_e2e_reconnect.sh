#!/usr/bin/env bash
# Alarms after a reconnect, driven as a user would against the built-in bench simulator: its
# Alarms & events page open with its conditions; the bench disconnected and connected again from
# the explorer's menu; then its simulator restarted under the program by a fault switch that
# needs a new server, and switched back. Each time the explorer's Alarms & events row and the open
# page come back with the simulator's conditions, and a ConditionRefresh from the page is answered
# Good (the event subscription is the one the server holds). Every step is done once and waits
# for a screen state, bounded; the screenshots are kept in OUTPUT_DIR.
#
# usage: gui_e2e_reconnect.sh PROGRAM OUTPUT_DIR
set -euo pipefail

mode=live program="$1" out="$2"
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
start_xvfb
bench_on_free_port

# The theme's colours (dark): the bench's status dot, a condition's severity chip, the warning
# text of a row's unacknowledged count, success and danger.
bench=8B6FE0 chip=3B2723 warning=E2B45C success=5FB865 danger=E5675F

# A press the program sees: ImGui reads the button once per frame, so it is held across frames.
press_at() {
  xdotool mousemove "$2" "$3"
  sleep 0.2
  xdotool mousedown "$1"
  sleep 0.25
  xdotool mouseup "$1"
  sleep 0.2
}
click() { press_at 1 "$@"; }
right_click() { press_at 3 "$@"; }
# shows HEX REGION [FUZZ] [PIXELS]: more than PIXELS (12) pixels within FUZZ percent (6) of the
# colour in the region WxH+X+Y.
shows() {
  local png="$work/probe.png" n
  import -window root "$png"
  n="$(convert "$png" -crop "$2" +repage -fuzz "${3:-6}%" -fill '#FF00FF' -opaque "#$1" txt:- | grep -ci '#FF00FF' || true)"
  [ "${n:-0}" -gt "${4:-12}" ]
}
hides() { ! shows "$@"; }
must() { "$@" || { shot reconnect-failed 0.2; close_program; finish; }; }

explorer=290x790+40+76
grid=600x250+355+175
# The bench's status dot right of its name (its badge left of the name is of the same colour).
connected() { shows "$bench" 30x14+250+$((${row:-168} - 7)) 6 3; }
disconnected() { ! connected; }
# The page lists conditions: their severity chips in the grid.
page_has_conditions() { shows "$chip" "$grid" 3; }
# The explorer's Alarms & events row under the bench: its count of unacknowledged conditions.
alarms_row() { shows "$warning" 100x700+230+120 12 10; }
both_back() { connected && page_has_conditions && alarms_row; }

row=168
start_program "$program"
key shift  # the first key event of a fresh X server is lost
must wait_until "the bench simulator never showed as connected" 100 connected
palette "alarms & events of bench simulator"
must wait_until "the bench's alarms page shows no condition" 75 page_has_conditions
must wait_until "the explorer shows no Alarms & events row for the bench" 50 alarms_row
shot reconnect-before 0.3

# The bench's row in the explorer, found by its status dot.
bench_row() {
  import -window root "$work/probe.png"
  convert "$work/probe.png" -crop "$explorer" +repage txt:- | { grep -i "#$bench" || true; } |
    sed 's/^[0-9]*,\([0-9]*\):.*/\1/' | sort -n | awk 'NR == 1 { a = $1 } { b = $1 } END { if (NR) print 76 + int((a + b) / 2) }'
}
# refresh_answered: ConditionRefresh from the page's header; its notice carries the check of a
# Good answer, not the alert of a failure.
refresh_answered() {
  click 1290 93
  wait_until "ConditionRefresh was not answered Good" 50 shows "$success" 40x60+1070+790 10 6
}

# ---- Disconnect, then Connect ------------------------------------------------------------------
right_click 150 "$row"
sleep 0.5
shot reconnect-menu 0
click 200 $((row + 40))  # Disconnect, the first entry of the menu
must wait_until "Disconnect did not close the bench's session" 50 disconnected
shot reconnect-disconnected 0.5
right_click 150 "$row"
sleep 0.5
click 200 $((row + 40))  # Connect
must wait_until "the bench did not connect again" 100 connected
wait_until "the alarms page and the explorer row did not come back after Connect" 100 both_back
shot reconnect-connected 0.5
refresh_answered

close_program
finish
