#!/usr/bin/env bash
# Alarms after a reconnect, driven as a user would against the built-in bench simulator: a
# connection of the user's own made through the New connection dialog (Basic256Sha256
# SignAndEncrypt, user "operator") and the bench, each with its Alarms & events page open; the
# connection disconnected and connected again from the explorer's menu; the bench too; then the
# simulator restarted under the program by a fault switch that needs a new server, and switched
# back. Each time the explorer's Alarms & events row and the open page come back listing as many
# conditions as a second client (node-opcua) finds retained at the simulator, and a
# ConditionRefresh from the page is answered Good (the event subscription is the one the server
# holds), as a recording of the session, read back by tshark, shows. Every step is done once and
# waits for a screen state, bounded; the screenshots are kept in OUTPUT_DIR.
#
# usage: gui_e2e_reconnect.sh PROGRAM OUTPUT_DIR
set -euo pipefail

mode=live program="$1" out="$2"
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
start_xvfb
bench_on_free_port
export ALARM_CHECK_PKI="$work/peer-pki"
shots=reconnect

# The theme's colours (dark): the bench's status dot and the warning text of a row's
# unacknowledged count.
bench=8B6FE0 warning=E2B45C

# The screen kept when a step the rest needs fails (must).
stop_shot=reconnect-failed

# The bench's status dot right of its name (its badge left of the name is of the same colour).
connected() { shows "$bench" 30x14+250+$((${row:-168} - 7)) 6 3; }
disconnected() { ! connected; }
# The page lists conditions: the first row's source is written (the chips' colours differ with
# the severity band and the row's selection; a page without its subscription shows only a note in
# its middle).
page_has_conditions() { inked 110x14+415+180; }
# page_rows: the rows the page lists, 24 px apart from the first.
page_rows() {
  local n=0
  while [ "$n" -lt 20 ] && inked 110x14+415+$((180 + 24 * n)); do n=$((n + 1)); done
  echo "$n"
}
# The page lists what the simulator retains (the plant's conditions come and go: the two are read
# again until they agree).
lists_the_retained() { local n; n="$(page_rows)"; [ "$n" -gt 0 ] && [ "$n" -eq "$(retained_count)" ]; }
# The explorer's Alarms & events row under the bench, above the user's connection: its count of
# unacknowledged conditions.
alarms_row() { shows "$warning" 100x260+230+120 12 10; }
both_back() { connected && page_has_conditions && alarms_row; }

# refresh_answered NAME WHEN: ConditionRefresh from the page's header, answered Good, as the
# session of the connection NAME, recorded meanwhile, shows.
refresh_answered() {
  record "$1"
  click 1290 93
  sleep 2
  stop_recording
  local calls
  calls="$(recorded_calls "$(newest_recording)" | tr '\n' ' ')"
  [ "$calls" = "3875 0x00000000 " ] || fail "ConditionRefresh was not answered Good ($2): ${calls:-no call}"
}

row=168
start_program "$program"
key shift  # the first key event of a fresh X server is lost
must wait_until "the bench simulator never showed as connected" 100 connected

# ---- a connection of the user's own: Disconnect, then Connect ---------------------------------
own_connection "Plant B"
own_row=408
own_disconnected() { ! own_connected; }
palette "alarms & events of Plant B"
must wait_until "Plant B's alarms page shows no condition" 75 page_has_conditions
wait_until "Plant B's alarms page does not list the simulator's conditions" 50 lists_the_retained
right_click 150 "$own_row"
sleep 0.5
click 200 $((own_row + 40))  # Disconnect, the first entry of the menu
must wait_until "Disconnect did not close Plant B's session" 50 own_disconnected
right_click 150 "$own_row"
sleep 0.5
click 200 $((own_row + 40))  # Connect
must wait_until "Plant B did not connect again" 150 own_connected
wait_until "Plant B's alarms page did not come back with the simulator's conditions" 100 lists_the_retained
shot reconnect-own-connected 0.5
refresh_answered "plant b" "Plant B after Connect"

# ---- the bench: Disconnect, then Connect -------------------------------------------------------
palette "alarms & events of bench simulator"
must wait_until "the bench's alarms page shows no condition" 75 page_has_conditions
must wait_until "the explorer shows no Alarms & events row for the bench" 50 alarms_row
shot reconnect-before 0.3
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
wait_until "the alarms page does not list the simulator's conditions after Connect" 50 lists_the_retained
shot reconnect-connected 0.5
refresh_answered "bench simulator" "after Connect"

# ---- The simulator restarted under the program --------------------------------------------------
# "Revise sampling to 1 s" needs a new server: switching it on and off again restarts the
# simulator twice, and the engine's own reconnect must bring the event subscription back each time.
# The Faults panel's foot counts the restarts ("The server restarted N times for a switch"), a
# text far narrower than the one it replaces.
sim_foot=400x16+1068+853
foot_width() { ink_width "$sim_foot"; }
restarted_from() { local w; w="$(foot_width)"; [ "$w" -gt 0 ] && [ "$w" -lt 240 ] && [ "$w" -ne "$1" ]; }
revise_row=274
restart_sim() {
  click 143 192  # the explorer's Simulator row under the bench
  must wait_until "the simulator page did not open" 50 inked 300x14+1070+$((revise_row - 7))
  local before
  before="$(foot_width)"
  click 1412 "$revise_row"
  must wait_until "the simulator did not restart for the switch ($1)" 100 restarted_from "$before"
  palette "alarms & events of bench simulator"
  must wait_until "the bench did not connect again after the restart ($1)" 100 connected
  wait_until "the alarms page and the explorer row did not come back after the restart ($1)" 100 both_back
  wait_until "the alarms page does not list the simulator's conditions after the restart ($1)" 50 lists_the_retained
  shot "reconnect-restart-$1" 0.5
  refresh_answered "bench simulator" "after the restart ($1)"
}
restart_sim on
restart_sim off

# The user's connection came through the restarts too.
palette "alarms & events of Plant B"
must wait_until "Plant B is not connected after the restarts" 150 own_connected
wait_until "Plant B's alarms page does not list the simulator's conditions after the restarts" 100 lists_the_retained
shot reconnect-own-after-restarts 0.5
refresh_answered "plant b" "Plant B after the restarts"

close_program
finish
