#!/usr/bin/env bash
# What the user does while a subscription waits to be made again, driven as a user would: "Plant
# alarms" (saved, no security, anonymous) is the project's own plant server (lumvar_plant_peer),
# connected from the explorer's menu, with a watch list of two of its variables opened on it.
# The server then lets go of every subscription of the session and refuses to make them again (as
# a server at its limit does): the subscription's page says so. Pause is pressed and an item added
# through the Add items dialog meanwhile, each told kept in a notice; the server holds nothing yet.
# Once the server takes subscriptions again it holds the subscription paused, with the three items
# the window shows, and a notice comes unasked to say what the server made of the item; Resume then
# has it publish. Then the same at 960 x 640. Every step waits for a screen state, bounded; the
# screenshots are kept in OUTPUT_DIR.
#
# usage: gui_e2e_kept_while_waiting.sh PROGRAM PEER OUTPUT_DIR
set -euo pipefail

mode=live program="$1" peer="$2" out="$3"
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
start_xvfb
stand_in_file_dialog
bench_on_free_port
shots=kept
stop_shot=kept-failed

# The plant server, told what to do with the subscriptions through its standard input.
plant_peer "$peer" "$work/peer" 10 10 5
# held: what the server's sessions hold, one "HELD <session> publishing on|off <ms> ms nodes <...>"
# line each.
held() {
  peer_says "subscriptions held" "HELD END"
  tac "$work/peer.out" | awk 'NR == 1 { next } /^HELD END/ { exit } /^HELD / { print }' > "$work/held"
  cat "$work/held"
}
holds() { held > /dev/null; grep -q "publishing $1 .* nodes $2\$" "$work/held"; }
holds_nothing() { held > /dev/null; [ ! -s "$work/held" ]; }

saved_connection "Plant alarms" "$plant_url"
list="$work/clock.uawatch.yaml"
cat > "$list" <<'YAML'
version: 1
server:
  applicationUri: urn:lumvar:test:server
namespaces:
  ua: http://opcfoundation.org/UA/
subscription:
  name: Plant clock
  publishingInterval: 500ms
items:
  - node: ua:i=2258
  - node: ua:i=2259
YAML

warning=E2B45C
start_beside_bench "$program"
saved_menu_first
must wait_until "Plant alarms did not connect" 150 saved_connected

# The watch list, opened while Plant alarms' server page is in front: subscribed there.
palette "plant alarms"
sleep 1
answer_dialog "$list"
click 20 129  # the side rail's Watch lists
sleep 0.5
click 319 58  # Open watch list
must wait_until "the watch list was not asked for" 25 grep -q "title=Open watch list" "$work/dialog-asked"
must wait_until "the server does not hold the watch list's two items" 50 holds on "i=2258,i=2259"

# run SIZE: the server lets go and refuses; Pause and an item added meanwhile; the server takes it
# again with both. The page's places, in that window: `bands` the notice bands' icons (the
# subscription's waiting one above the items' not-good one), `toolbar` Pause and Resume under
# them, `add` the header's Add items, `dialog_add` the dialog's own button.
run() {
  local size="$1" node="$2" nodes="$3"
  # The page's notices: a band's warning icon at its left.
  band() { shows "$warning" "24x24+348+$1" 10; }
  waits() { band "$band1" && band "$band2"; }
  taken_again() { ! band "$band2"; }
  paused() { shows "$accent" 60x20+"$((toolbar_x - 30))"+"$((toolbar_y - 10))" 10 40; }
  # A notice: the toast's own background in its lower right corner, below any text it shows.
  notice() { shows 2B2D30 "16x4+$toast_x+$toast_y" 3 40; }
  no_notice() { ! notice; }
  peer_says "subscriptions refuse 1" "REFUSING SUBSCRIPTIONS 1"
  peer_says "subscriptions let-go" "LET GO"
  must wait_until "the page did not say the subscription waits to be made again ($size)" 100 waits
  shot "kept-waits-$size" 0.3
  must wait_until "an earlier notice did not go ($size)" 50 no_notice
  try "Pause was not taken ($size)" 3 "click $toolbar_x $toolbar_y" paused
  wait_until "no notice told what became of the pause ($size)" 25 notice || true
  shot "kept-paused-$size" 0.3
  add_dialog() { shows "$accent" "60x20+$((dialog_x - 30))+$((dialog_y - 10))" 10 40; }
  try "the Add items dialog did not open ($size)" 3 "click $add_x $add_y" add_dialog
  xdotool type --delay 25 "$node"
  sleep 0.3
  no_dialog() { ! add_dialog; }
  try "the Add items dialog did not add ($size)" 3 "click $dialog_x $dialog_y" no_dialog
  shot "kept-asked-$size" 0.5
  holds_nothing || fail "the server holds a subscription while it refuses them ($size): $(cat "$work/held")"
  # The item kept is told again, unasked, once the server has made it.
  must wait_until "the notice of the kept item did not go ($size)" 50 no_notice
  peer_says "subscriptions refuse 0" "REFUSING SUBSCRIPTIONS 0"
  must wait_until "the subscription was not made again once the server took it ($size)" 250 taken_again
  wait_until "no notice told what the server made of the kept item ($size)" 25 notice || true
  shot "kept-told-$size" 0.3
  wait_until "the server does not hold the subscription paused with the items the window shows ($size)" \
    50 holds off "$nodes" || echo "the server holds: $(cat "$work/held")"
  shot "kept-made-$size" 0.5
  # Resume, which lies higher now that the waiting notice is gone.
  resumed() { holds on "$nodes"; }
  try "Resume did not have the server publish ($size)" 3 "click $toolbar_x $((toolbar_y - band2 + band1))" resumed
}

band1=116 band2=157 toolbar_x=786 toolbar_y=218 add_x=1232 add_y=92 dialog_x=928 dialog_y=610 toast_x=1398 toast_y=857
run 1440 i=2254 "i=2254,i=2258,i=2259"

timeout 10 xdotool windowsize --sync "$window" 960 640 || fail "the window was not resized to 960x640"
sleep 1
add_x=741 dialog_x=688 dialog_y=480 band2=169 toolbar_y=243 toast_x=918 toast_y=597
run 960 i=2255 "i=2254,i=2255,i=2258,i=2259"

close_program
finish
