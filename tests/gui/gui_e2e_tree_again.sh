#!/usr/bin/env bash
# The Address space rail of a saved connection across Disconnect and Connect, driven as a user
# would against the built-in bench simulator: "Line 9 PLC" (saved, no security, anonymous) is
# connected from the explorer's menu, its Address space opened from its row, Objects and the
# Plant folder below it opened; then it is disconnected and connected again from the menu, and the
# rail, opened again from the activity bar, shows the Plant folder's children again from the new
# session, none of its folders left "loading" with nothing under them. Twice. Every step waits
# for a screen state, bounded; the screenshots are kept in OUTPUT_DIR.
#
# usage: gui_e2e_tree_again.sh PROGRAM OUTPUT_DIR
set -euo pipefail

mode=live program="$1" out="$2"
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
start_xvfb
bench_on_free_port
shots=tree-again
stop_shot=tree-again-failed

saved_connection "Line 9 PLC" "$url"
start_beside_bench "$program"
saved_menu_first
must wait_until "Line 9 PLC did not connect" 150 saved_connected

# The rail's rows are 24 px high from y 140: Objects, its five children (Server, Aliases,
# Locations, Plant, DeviceSet), and once Plant shows its four children (Intake, Filtration,
# Dosing, Storage) DeviceSet comes tenth. An open folder with nothing under it shows only
# "loading" beside its name, and DeviceSet stays sixth.
row_y() { echo $((140 + 24 * ($1 - 1))); }
row_inked() { inked "200x14+60+$(($(row_y "$1") - 7))"; }
click 158 $((own_row + 23))  # its Address space row
must wait_until "Line 9 PLC's address space did not open" 25 row_inked 1
click 107 "$(row_y 1)"  # Objects
must wait_until "Objects did not show its children" 50 row_inked 6
click 115 "$(row_y 5)"  # Plant
must wait_until "the Plant folder did not show its children" 50 row_inked 10
shot tree-again-open 0.5

for cycle in 1 2; do
  click 20 61  # the Servers rail
  sleep 0.5
  saved_menu_first  # Disconnect
  must wait_until "Disconnect did not close Line 9 PLC's session ($cycle)" 50 saved_disconnected
  saved_menu_first  # Connect
  must wait_until "Line 9 PLC did not connect again ($cycle)" 150 saved_connected
  click 20 95  # the Address space rail, still Line 9 PLC's
  must wait_until "the rail did not come back ($cycle)" 25 row_inked 1
  # The new session browses what the rail shows open: Objects and Plant list their children again.
  must wait_until "after Connect the open folders still show nothing under them ($cycle)" 50 row_inked 10
  shot "tree-again-connected-$cycle" 0.5
done

close_program
finish
