#!/usr/bin/env bash
# A day's work on the bench simulator's items, driven as a user would with the palette, clicks
# and keys. First run, the bench behind an encrypted channel as its operator and marked a live
# plant: a plant variable added to a subscription from the address space, values that change,
# the watch list saved (its file read back) and opened again, a setpoint written through the
# write box and its confirmation with the plant's name typed (the new value read back by a
# second client), StartBackwash called from the method's node page, and the items CSV exported
# through a stand-in file dialog and read back. Second run, the bench on its plain channel: the
# simulator loses every fifth publish and the publishing tab shows the messages fetched again.
# The screenshots are kept in OUTPUT_DIR to be looked at; every wait is bounded.
#
# usage: gui_e2e_items.sh PROGRAM OUTPUT_DIR
set -euo pipefail

mode=live program="$1" out="$2"
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
start_xvfb
stand_in_file_dialog
bench_on_free_port
export OPC_LUMVAR_BENCH_SECURITY=encrypted OPC_LUMVAR_BENCH_GUARD=live
started=$SECONDS
# A step that fails ends the run: the steps after it build on it. Where it stopped is told, and
# the screen then is kept as items-stopped.png.
trap 'import -window root "$out/items-stopped.png" 2>/dev/null; echo "gui_e2e_items: stopped at line $LINENO after $((SECONDS - started)) s; the program said: $(tail -n 3 "$work/program.log" 2>/dev/null)"' ERR

# Colours the steps look for: the kit's primary buttons (also the accent of the data-change
# marks), its danger buttons and the bench's status dot.
primary=3574F0 danger=E5675F connected=8B6FE0

has_colour() { [ -n "$(where "$1" "$2")" ]; }
lacks_colour() { [ -z "$(where "$1" "$2")" ]; }
# The value column of the grid's rows as an image, to see the values move.
value_column() { import -window root -crop 70x280+680+262 +repage "$1"; }

start_program "$program"
key shift  # the first key event of a fresh X server is lost

# The bench's certificate is new to this configuration: trusted for the session in its review,
# whose buttons are found by their colours, then the review closes.
# The review's buttons lie in its lower part (its title's shield is in the danger colour too).
dialog_area=1000x200+200+560
wait_until "the bench's certificate was never shown for review" 150 has_colour "$danger" "$dialog_area"
shot items-trust 0.3
trust_session() { click_colour "$danger" "$dialog_area" -75 14; }
try "the review did not take Trust for this session" 5 trust_session lacks_colour "$danger" "$dialog_area"
close_review() { click_colour "$primary" "$dialog_area" 20 12; }
wait_until "the review never offered Close" 50 has_colour "$primary" "$dialog_area"
try "the review did not close" 5 close_review lacks_colour "$primary" "$dialog_area"
wait_until "the bench simulator never showed as connected" 150 has_colour "$connected" 300x790+40+76
[ "$failures" -eq 0 ] || { close_program; finish; }

# The first subscription from the palette; its Read now button is the page's primary button.
open_intake() { palette "intake overview"; }
try "the palette did not open Intake overview" 3 open_intake has_colour "$primary" 120x30+820+162
value_column "$work/values-1.png"
sleep 2
value_column "$work/values-2.png"
changed="$(compare -metric AE "$work/values-1.png" "$work/values-2.png" null: 2>&1 || true)"
[ "${changed%% *}" != 0 ] || fail "no value in the grid changed in 2 s"

# The address space: filter F-201 reached in its tree, BackwashActive's node page, and "Add to
# Intake overview". Row 13 of the grid then shows its good-status glyph.
# Coordinates (1440 x 900 window): the side rail's address-space icon at (20,95), drawn on the
# selected colour once the section is chosen; the tree's rows are 24 px high from Objects at
# y 140, so with Objects, Plant, Filtration and Filter F-201 open: Plant 236, Filtration 284,
# Filter F-201 308, BackwashActive 380, StartBackwash 428, DeviceSet last at 524. A row in front
# (its node page open) is drawn on the selection colour.
selected=2E436E
space_chosen() { [ "$(count_colour 393B40 30x30+5+80)" -ge 300 ]; }
choose_space() { space_chosen || xdotool mousemove 20 95 click 1; }
try "the address space was not chosen" 3 choose_space space_chosen
tree_row() { echo "240x16+60+$(($1 - 8))"; }
# open_folder Y LAST_Y: a folder opened shows its children under it, so the tree gains a row at
# its bottom; the click is done again only while that row is missing (a second one would close it).
folder_y=0
click_folder() { xdotool mousemove 120 "$folder_y" click 1; }
open_folder() {
  folder_y="$1"
  inked "$(tree_row "$2")" || try "the folder at y $1 did not open" 5 click_folder inked "$(tree_row "$2")"
}
open_folder 140 260  # Objects: Server, Aliases, Locations, Plant, DeviceSet
open_folder 236 356  # Plant: Intake, Filtration, Dosing, Storage
open_folder 284 404  # Filtration: Filter F-201, Filter F-202
open_folder 308 524  # Filter F-201: its four variables and StartBackwash
[ "$failures" -eq 0 ] || { close_program; finish; }
node_y=0
click_node() { xdotool mousemove 190 "$node_y" click 1; }
in_front() { [ "$(count_colour "$selected" "20x10+45+$((node_y - 5))")" -ge 150 ]; }
open_node() {
  node_y="$1"
  try "the node page of the tree's row at y $1 did not open" 3 click_node in_front
}
open_node 380
shot items-node 1
# The add is done once; a toast at the lower right says it was taken.
toast_area=300x30+1100+820
add_to_intake() { xdotool mousemove 1345 93 click 1; }
row13=20x20+387+551
wait_until "an earlier toast did not go" 50 hides_ink "$toast_area"
try "Add to Intake overview was not taken" 3 add_to_intake inked "$toast_area"
try "BackwashActive never reached the grid" 3 open_intake inked "$row13"
shot items-added 0.3
alive

# Saved as a watch list through the stand-in dialog; the file holds the subscription and its
# thirteen items by namespace URI.
answer_dialog "$work/plant.uawatch.yaml"
xdotool mousemove 1337 92 click 1
wait_file "$work/plant.uawatch.yaml" "the watch list was not saved"
sleep 0.5
list="$work/plant.uawatch.yaml"
for wanted in "version: 1" "  applicationUri: urn:opc-lumvar:simulator" "  water-plant: urn:opc-lumvar:sim:water-plant" \
              "  name: Intake overview" "  publishingInterval: 500ms" "  - node: water-plant:s=Intake.P101.SpeedSetpoint" \
              "  - node: water-plant:s=Filtration.F201.BackwashActive"; do
  grep -qxF "$wanted" "$list" 2>/dev/null || fail "the saved watch list lacks the line \"$wanted\""
done
items="$(grep -c '^  - node: ' "$list" 2>/dev/null || true)"
[ "$items" = 13 ] || fail "the saved watch list holds $items items, not 13"
grep -q 'ns=' "$list" && fail "the saved watch list names a namespace by its index"

# Opened again from the page's menu: a subscription of its own, with the thirteen items.
answer_dialog "$list"
# A menu opened with the pointer chooses no row: the pointer moves onto its first row, which then
# shows the accent.
open_menu() { xdotool mousemove 1417 92 click 1; sleep 0.3; xdotool mousemove 1330 124; }
try "the subscription menu did not open" 3 open_menu has_colour "$primary" 220x24+1220+112
xdotool mousemove 1295 180 click 1  # the third row, under "Save as new watch list…"
wait_until "the watch list was not asked for" 25 grep -q "title=Open watch list" "$work/dialog-asked"
wait_until "the opened watch list did not fill a grid of thirteen" 50 inked "$row13"
shot items-reopened 1
alive

# A setpoint written from the grid: a double-click on the value gives the write box the keys,
# Enter asks, and the confirmation takes the node's name typed before it writes.
xdotool mousemove 460 370 click 1
sleep 0.4
# Inside the value column whether the handle column is narrow (sub 1) or wide (a watch list).
xdotool mousemove 735 369 click --repeat 2 --delay 80 1
sleep 0.5
key ctrl+a
xdotool type --delay 20 "1475"
key Return
# The card fits its rows, so its foot stands between these heights whatever they hold.
modal_area=600x200+600+560
offered() { has_colour "$danger" "$1" || has_colour 7F4745 "$1"; }
wait_until "the write was not offered for confirmation" 25 offered "$modal_area"
shot items-write-confirm 0.3
xdotool type --delay 20 "SpeedSetpoint"
key Return
wait_until "the write did not finish with Done" 50 has_colour "$primary" "$modal_area"
shot items-write-done 0.3
written() { [ "$(sim_value "$url" Intake.P101.SpeedSetpoint)" = 1475 ]; }
wait_until "a second client does not read the written setpoint 1475" 5 written
done_clicked() { click_colour "$primary" "$modal_area" 12 10; }
try "the write confirmation did not close" 3 done_clicked lacks_colour "$primary" "$modal_area"
alive

# StartBackwash of filter F-201 from its node page's Call tab: 300 s, the plant's name typed.
# The side panel still shows the address space's tree as it was left (its icon would now fold the
# panel away). The Call tab at (563,93), the seconds field at (660,229), Call at (437,454).
open_node 428
call_tab() { xdotool mousemove 563 93 click 1; }
call_chosen() { [ "$(count_colour "$selected" 20x10+545+85)" -ge 100 ]; }
try "the Call segment was not chosen" 3 call_tab call_chosen
xdotool mousemove 660 229 click 1
sleep 0.3
key ctrl+a
xdotool type --delay 20 "300"
sleep 0.3
xdotool mousemove 437 454 click 1
call_area=600x80+600+600
wait_until "the call was not offered for confirmation" 25 offered "$call_area"
shot items-call-confirm 0.3
xdotool type --delay 20 "StartBackwash"
key Return
# The second client's reader prints a Boolean as Python does.
backwashing() { [ "$(sim_value "$url" Filtration.F201.BackwashActive)" = True ]; }
wait_until "a second client does not see filter F-201 backwashing" 5 backwashing
shot items-call-result 0.5
alive

# The items CSV of the first subscription, through the stand-in dialog.
try "the palette did not open Intake overview again" 3 open_intake has_colour "$primary" 120x30+820+162
answer_dialog "$work/items.csv"
xdotool mousemove 1254 214 click 1
wait_file "$work/items.csv" "the items CSV was not written"
sleep 0.5
csv="$work/items.csv"
[ "$(head -n 1 "$csv" 2>/dev/null)" = "display_name,node_id,value,unit,status,source_timestamp,server_timestamp" ] ||
  fail "the items CSV header is $(head -n 1 "$csv" 2>/dev/null)"
rows="$(($(wc -l < "$csv") - 1))"
[ "$rows" = 13 ] || fail "the items CSV holds $rows rows, not 13"
for wanted in "SpeedSetpoint,ns=2;s=Intake.P101.SpeedSetpoint,1475,r/min,Good," \
              "FaultCode,ns=2;s=Intake.P101.FaultCode,0,,Good," \
              "DosingSetpoint,ns=2;s=Dosing.DosingSetpoint,1.2,mg/L,Good," \
              "BackwashActive,ns=2;s=Filtration.F201.BackwashActive,true,,Good," \
              "Turbidity,ns=2;s=Filtration.F202.Turbidity,0,NTU,Bad_SensorFailure,"; do
  grep -qF "$wanted" "$csv" 2>/dev/null || fail "the items CSV lacks a row starting \"$wanted\""
done
grep -qE '^Speed,ns=2;s=Intake\.P101\.Speed,[0-9.]+,r/min,Good,[0-9-]{10}T[0-9:.]{12}Z,[0-9-]{10}T[0-9:.]{12}Z$' "$csv" ||
  fail "the items CSV's Speed row is not a number with two UTC times"
shot items-csv 0.3
close_program

# Second run: the bench on its plain channel, where the simulator can lose publishes.
unset OPC_LUMVAR_BENCH_SECURITY
start_program "$program"
key shift
wait_until "the plain bench simulator never showed as connected" 150 has_colour "$connected" 300x790+40+76
try "the palette did not open Intake overview on the plain bench" 3 open_intake has_colour "$primary" 120x30+820+162
# The simulator's page, then the row of "Lose every 5th PublishResponse" in
# its Faults panel (the fourth).
xdotool mousemove 143 192 click 1
sleep 1.5
xdotool mousemove 1200 352 click 1  # anywhere on the row turns its switch
sleep 0.5
shot items-fault 0.5
open_publishing() {
  open_intake
  sleep 0.8
  xdotool mousemove 525 92 click 1
}
# The legend gains "republished" once a message came again, and its first mark (data change,
# in the accent colour) moves left. The legend's row is found as the highest accent pixel over
# the timeline (banners above it move it down; its lanes lie below it).
republished_shown() {
  local at
  at="$(where "$primary" 170x300+640+170)"
  [ -n "$at" ] && has_colour "$primary" "120x14+640+$((${at#* } - 2))"
}
try "the publishing tab never showed a republished message" 4 open_publishing republished_shown
shot items-publishing 0.5
alive
close_program
echo "gui_e2e_items: done in $((SECONDS - started)) s"
finish
