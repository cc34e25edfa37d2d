#!/usr/bin/env bash
# A folder whose Browse the server refuses, driven as a user would: "Wide PLC" (saved, no
# security, anonymous) is the project's own wide server (lumvar_plant_peer), whose "Folder" of
# 2,500 children comes in pages of 1,000. It is connected from the explorer's menu, its Address
# space opened from its row and Objects opened; then the server answers the folder's Browse with
# BadNodeIdUnknown, and, clicked again, its second page with BadContinuationPointInvalid: each
# time the folder closes with a notice, no row reading "loading" and none of the children that
# came before the failure shown as the folder's. Once the server gives the folder, a click shows
# its children. Then, the server refusing the folder again, the connection is disconnected and
# connected again from the menu: the new session's Browse of the open folder is refused and the
# folder closes with the notice while Objects is shown again. Last, in a 960 x 640 window, a
# refused Browse says so there too. Every step waits for a screen state, bounded; the
# screenshots are kept in OUTPUT_DIR.
#
# usage: gui_e2e_browse_fails.sh PROGRAM PEER OUTPUT_DIR
set -euo pipefail

mode=live program="$1" peer="$2" out="$3"
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
start_xvfb
bench_on_free_port
shots=browse-fails
stop_shot=browse-fails-failed

# The wide server, told what to refuse through its standard input.
plant_peer "$peer" "$work/peer" 10 2500 10
# refuse STATUS PAGE: the folder's next Browses have page PAGE answered with STATUS (0 0: none).
refuse() { peer_says "refuse $1 $2" "REFUSING 0x"; }
saved_connection "Wide PLC" "$wide_url"
start_beside_bench "$program"
key ctrl+w  # the bench's page: the corner the notice comes up in is left empty
saved_menu_first
must wait_until "Wide PLC did not connect" 150 saved_connected

# The rail's rows are 24 px high from y 140: Objects, then its children Refs, Folder, Server,
# Aliases, Locations. A row's trailing text (a type's name, "loading") is drawn at its right end:
# Folder has none once closed or loaded, Server shows "ServerType" while it is the fourth row,
# and the folder's first child, the fourth row once the folder is open, has none.
row_y() { echo $((140 + 24 * ($1 - 1))); }
row_inked() { inked "200x14+60+$(($(row_y "$1") - 7))"; }
trailing_inked() { inked "80x14+245+$(($(row_y "$1") - 7))"; }
folder_closed() { ! trailing_inked 3 && trailing_inked 4; }
folder_shown() { ! trailing_inked 3 && ! trailing_inked 4 && row_inked 4; }
# The notice, at the window's bottom right corner (the window's size, as WIDTH HEIGHT).
size="1440 900"
notice_shown() { inked "300x50+$((${size% *} - 330))+$((${size#* } - 95))"; }
notice_gone() { ! notice_shown; }
click 158 $((own_row + 23))  # its Address space row
must wait_until "Wide PLC's address space did not open" 25 row_inked 1
click 107 "$(row_y 1)"  # Objects
must wait_until "Objects did not show its children" 50 row_inked 6

# refused WHAT: Folder, clicked with the server refusing, closes with a notice. A check that fails
# is counted and the run goes on, so one run tells every step that went wrong.
refused() {
  must wait_until "a notice before the folder was clicked ($1)" 50 notice_gone
  click 115 "$(row_y 3)"
  wait_until "no notice came for the folder's refused Browse ($1)" 50 notice_shown || true
  shot "browse-fails-$1" 0.2
  wait_until "the folder did not close after its refused Browse ($1): it reads loading or shows children" 25 folder_closed || true
}
refuse 0x80340000 0
refused unknown
refuse 0x804A0000 1
refused second-page
refuse 0 0
must wait_until "a notice before the folder was clicked again" 50 notice_gone
click 115 "$(row_y 3)"
wait_until "the folder the server gives again did not show its children" 50 folder_shown || true
shot browse-fails-given 0.5
notice_gone || fail "a notice came for the folder the server gave"

# The server refuses the open folder; the connection made again browses it in its new session.
refuse 0x80340000 0
click 20 61  # the Servers rail
sleep 0.5
saved_menu_first  # Disconnect
must wait_until "Disconnect did not close Wide PLC's session" 50 saved_disconnected
saved_menu_first  # Connect
must wait_until "Wide PLC did not connect again" 150 saved_connected
click 20 95  # the Address space rail, still Wide PLC's
must wait_until "the rail did not come back" 25 row_inked 1
wait_until "no notice came for the new session's refused Browse of the open folder" 50 notice_shown || true
shot browse-fails-connected-again 0.2
wait_until "after Connect the refused folder did not close" 25 folder_closed || true
row_inked 6 || fail "after Connect Objects does not show its children"

# The same in a 960 x 640 window.
timeout 10 xdotool windowsize --sync "$window" 960 640 || fail "the window was not resized to 960x640"
size="960 640"
sleep 1
refused small

close_program
finish
