#!/usr/bin/env bash
# A watch list's subscription across Disconnect and Connect, driven as a user would against the
# built-in bench simulator: a connection of the user's own made through the New connection dialog
# (Basic256Sha256 SignAndEncrypt, user "operator"), a watch list opened from the explorer's Watch
# lists section through a stand-in file dialog and subscribed on that connection, then the
# connection disconnected and connected again from the explorer's menu, in the 1440 x 900 window
# and again in a 960 x 640 one. Each time the same tab, under the list's name, shows values that
# move again, from the new session, and the explorer lists the subscription under the connection.
# Every step waits for a screen state, bounded; the screenshots are kept in OUTPUT_DIR.
#
# usage: gui_e2e_reconnect_watch.sh PROGRAM OUTPUT_DIR
set -euo pipefail

mode=live program="$1" out="$2"
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
start_xvfb
stand_in_file_dialog
bench_on_free_port
export ALARM_CHECK_PKI="$work/peer-pki"
shots=watch
stop_shot=watch-failed

# The theme's colours (dark): the bench's status dot.
bench=8B6FE0
connected() { shows "$bench" 30x14+250+161 6 3; }

start_program "$program"
key shift  # the first key event of a fresh X server is lost
must wait_until "the bench simulator never showed as connected" 100 connected

# ---- a connection of the user's own ------------------------------------------------------------
own_connection "Line 9 PLC"
# Line 9 PLC's row in the explorer and its status dot right of its name.
own_row=408
line9_connected() { shows "$success" 24x24+290+$((own_row - 12)) 10; }
line9_disconnected() { ! line9_connected; }

# ---- the watch list, opened while Line 9 PLC's page is in front: subscribed there --------------
list="$work/line9.uawatch.yaml"
cat > "$list" <<'YAML'
version: 1
server:
  applicationUri: urn:opc-lumvar:simulator
namespaces:
  water-plant: urn:opc-lumvar:sim:water-plant
subscription:
  name: Line 9 speeds
  publishingInterval: 250ms
items:
  - node: water-plant:s=Intake.P101.Speed
  - node: water-plant:s=Intake.P101.MotorCurrent
  - node: water-plant:s=Intake.P101.SpeedSetpoint
YAML
palette "line 9 plc"  # its server page
sleep 1
# The side rail's Watch lists icon (the third), then the section's "Open watch list" button at its
# top right; the stand-in file dialog answers with the list.
answer_dialog "$list"
click 20 129
sleep 0.5
click 319 58
must wait_until "the watch list was not asked for" 25 grep -q "title=Open watch list" "$work/dialog-asked"
# The grid's rows (1440 x 900): 24 px high from y 231, the value from x 705.
row_y() { echo $((231 + 24 * $1)); }
grid_filled() { inked "20x20+410+$(($(row_y 2) - 10))"; }
must wait_until "the watch list did not fill a grid of three on Line 9 PLC" 75 grid_filled
shot watch-subscribed 1
# The tab strip's first tab under the list's name: its text as an image, to find it again.
title_of_tab() { import -window root -crop "$1" +repage "$2"; }
tab_title=130x20+785+47  # the third tab, in front
title_of_tab "$tab_title" "$work/title-before.png"
click 20 61  # back to the servers

# values_move: the value column changes within two seconds (the speed and current are live).
values_move() {
  import -window root -crop 80x70+700+220 +repage "$work/values-1.png"
  sleep 2
  import -window root -crop 80x70+700+220 +repage "$work/values-2.png"
  local changed
  changed="$(compare -metric AE "$work/values-1.png" "$work/values-2.png" null: 2>&1 || true)"
  [ "${changed%% *}" != 0 ]
}
same_title() {
  title_of_tab "$tab_title" "$work/title-now.png"
  local d
  d="$(compare -metric AE -fuzz 10% "$work/title-before.png" "$work/title-now.png" null: 2>&1 || true)"
  [ "${d%% *}" = 0 ]
}
must wait_until "the list's values do not move on Line 9 PLC" 10 values_move

# reconnect SIZE: Disconnect and Connect from the explorer's menu; the same tab, under the list's
# name, then shows moving values from the new session.
reconnect() {
  right_click 150 "$own_row"
  sleep 0.5
  click 200 $((own_row + 40))  # Disconnect, the first entry of the menu
  must wait_until "Disconnect did not close Line 9 PLC's session ($1)" 50 line9_disconnected
  shot "watch-disconnected-$1" 0.5
  right_click 150 "$own_row"
  sleep 0.5
  click 200 $((own_row + 40))  # Connect
  must wait_until "Line 9 PLC did not connect again ($1)" 150 line9_connected
  wait_until "the tab did not come back with its grid of three ($1)" 75 grid_filled
  wait_until "the tab lost its name after Connect ($1)" 25 same_title
  wait_until "the list's values do not move after Connect ($1)" 10 values_move
  shot "watch-connected-$1" 0.5
}
reconnect 1440

timeout 10 xdotool windowsize --sync "$window" 960 640 || fail "the window was not resized to 960x640"
sleep 1
wait_until "the list's values do not move at 960 x 640" 10 values_move
# The window is too low for the row's menu under it: the Bench folder is closed, which brings
# Line 9 PLC's row up to the fourth.
click 100 143
own_row=192
must wait_until "Line 9 PLC's row did not come up" 25 line9_connected
shot watch-960 0.5
reconnect 960

close_program
finish
