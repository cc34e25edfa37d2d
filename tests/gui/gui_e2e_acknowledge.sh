#!/usr/bin/env bash
# Acknowledge and Confirm through the confirmation prompt on a connection of the user's own, driven
# as a user would against the built-in bench simulator: a connection made through the New
# connection dialog (Basic256Sha256 SignAndEncrypt, user "operator", marked a live plant, which
# alone asks before it acknowledges) and trusted; its Alarms &
# events page; a condition's comment typed once; the prompt closed with Escape and with its Close
# button (nothing sent); a refused Acknowledge (a second client commented on the condition since,
# so its EventId is stale); then Acknowledge and Confirm through the prompt. A second client
# (node-opcua) reads at the simulator after each step: the states, the user and the comment, which
# is the one typed at first, kept through the closed prompts and the refusal. Every step is done
# once and waits for a screen or simulator state, bounded; the screenshots are kept in OUTPUT_DIR.
# The prompt's Return before the condition's name is typed and Cancel send nothing either; Return
# with the name typed sends. The session is recorded from the palette meanwhile,
# and the recording's service calls, read back by tshark, hold the stale Acknowledge refused with
# BadEventIdUnknown, the two answered Good, and nothing more.
#
# usage: gui_e2e_acknowledge.sh PROGRAM OUTPUT_DIR
set -euo pipefail

mode=live program="$1" out="$2"
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
start_xvfb

# The simulator on a port of our own, so the address can be typed and a second client reach it.
port="$(free_port)"
export OPC_LUMVAR_SIM_PORT="$port"
url="opc.tcp://127.0.0.1:$port/opc-lumvar"
export ALARM_CHECK_PKI="$work/peer-pki"

shots=ack
# The screen kept when a step the rest needs fails (must).
stop_shot=ack-failed

# ---- the second client -----------------------------------------------------------------------
# rtu STATE...: the simulator's CommLoss condition of RTU-7 as "acked confirmed user comment".
rtu() {
  conditions | python3 -c '
import json, sys
c = next((c for c in json.load(sys.stdin).get("conditions", []) if c["name"] == "CommLoss"), None)
print("missing" if c is None else " ".join([str(c["acked"]).lower(), str(c["confirmed"]).lower(), c["user"] or "-", c["comment"] or ""]))'
}
rtu_is() { [ "$(rtu)" = "$1" ]; }
rtu_node="ns=2;s=Devices.RTU7.CommLoss"

start_program "$program"
key shift  # the first key event of a fresh X server is lost
wait_colour 8B6FE0 300x790+40+76 "the bench simulator never showed as connected"
[ "$failures" -eq 0 ] || { close_program; finish; }
must wait_until "RTU-7 is not unacknowledged at the start" 50 rtu_is "false false - "

# ---- a connection of our own through the dialog, trusted --------------------------------------
own_connection "Plant B" live

# ---- its Alarms & events page ----------------------------------------------------------------
palette "alarms & events of Plant B"
# RTU-7 is the one condition the plant always retains; the tank's level alarm is retained from
# when it is raised (nobody acknowledges it here), and the page lists it after RTU-7 when that
# came after the page's refresh, before it otherwise. With two rows RTU-7's is the one whose
# source, "Remote RTU-7", is wider than "Tank T-301".
must wait_until "Plant B's alarms page lists no condition" 75 inked 110x14+415+180
sleep 0.5  # the refresh's conditions come in one answer; a row that follows it has drawn by now
index=0
if inked 110x14+415+204 && [ "$(ink_width 130x14+415+204)" -gt "$(ink_width 130x14+415+180)" ]; then index=1; fi
click 600 $((187 + 24 * index))
# accent_y: the middle of the inspector's accent button (Acknowledge, then Confirm), with the
# pointer off it (a hovered button takes another colour).
accent_y() {
  xdotool mousemove 900 800
  sleep 0.2
  import -window root "$work/probe.png"
  convert "$work/probe.png" -crop 40x560+1380+150 txt:- | { grep -i "#$accent" || true; } |
    sed 's/^[0-9]*,\([0-9]*\):.*/\1/' | sort -n | awk 'NR == 1 { a = $1 } { b = $1 } END { if (NR) print 150 + int((a + b) / 2) }'
}
y="$(accent_y)"
[ -n "$y" ] || { fail "the condition inspector shows no Acknowledge button"; shot ack-failed 0; close_program; finish; }
fill 1249 $((y - 37)) "kept note"
shot ack-typed 0.3
# Plant B's session is recorded from here to the end.
must record "plant b"

# The prompt: its red main button in the card's foot, and its Close at the card's top right.
# Until the condition's name is typed the main button is faded: the header's red glyph shows it
# then. The glyph is a thin outline, some 20 pixels of the exact red and the rest blended, so it is
# matched a little looser; nothing else in its strip is red.
prompt_shown() { shows "$danger" 240x560+720+170 6 800 || shows "$danger" 40x600+490+100 10 12; }
prompt_gone() { ! prompt_shown; }
ask() {
  click 1358 "$y"
  wait_until "the confirmation prompt did not open" 25 prompt_shown
}
# The card's top: its header's red glyph, left of the title.
card_top() { locate "$danger" 40x600+490+100 | cut -d' ' -f2; }

must ask
shot ack-prompt 0.3
key Escape
wait_until "Escape did not close the prompt" 25 prompt_gone
must ask
top="$(card_top)"
click 936 "${top:-300}"  # the header's Close
wait_until "the header's Close did not close the prompt" 25 prompt_gone
rtu_is "false false - " || fail "a closed prompt sent something: RTU-7 is $(rtu)"

# Return goes ahead only from the live plant's guard with the condition's name typed: before the
# name is typed it leaves the prompt open. Cancel, the foot's ghost button left of the main one,
# closes it. Neither sends anything.
prompt_button() { locate "$danger" 240x560+720+170 | tail -n 1; }
must ask
key Return
sleep 1
prompt_shown || fail "Return closed the prompt"
shot ack-return 0.2
read -r bx by <<< "$(prompt_button)"
# The faded main button's red is its border's alone: its left edge is its leftmost reddish pixel.
main_left="$(convert "$work/probe.png" -crop "240x24+720+$((by - 12))" +repage -fuzz 15% -fill '#FF00FF' \
  -opaque "#$danger" txt:- | awk -F'[,: ]+' 'tolower($0) ~ /#ff00ff/ && (m == "" || $1 < m) { m = $1 } END { if (m != "") print 720 + m }')"
click $((${main_left:-836} - 36)) "$by"  # Cancel
wait_until "Cancel did not close the prompt" 25 prompt_gone
rtu_is "false false - " || fail "Return or Cancel sent something: RTU-7 is $(rtu)"

# A refused Acknowledge: the second client comments on the condition while the prompt is open,
# which gives it a new EventId; the prompt's request still holds the old one.
must ask
commented="$(conditions operator brimwelk "$rtu_node" "peer note" | python3 -c 'import json, sys; print(json.load(sys.stdin).get("commented"))')"
[ "$commented" = Good ] || fail "the second client could not comment on RTU-7: $commented"
xdotool type --delay 25 "CommLoss"  # the guard's field has the keyboard as the prompt opens
sleep 0.3
read -r bx by <<< "$(locate "$danger" 240x80+720+$(($(prompt_button | cut -d' ' -f2) - 40)))"
click "$bx" "$by"
wait_until "the prompt's Acknowledge did not close it" 25 prompt_gone
shot ack-refused 0.5
wait_until "the refused Acknowledge changed RTU-7" 25 rtu_is "false false operator peer note"

# The comment is still the one typed at first: Acknowledge again, this time answered Good, sent
# by Return from the guard with the condition's name typed. The peer's comment added a row to the
# inspector, so its button is found again.
y="$(accent_y)"
must ask
xdotool type --delay 25 "CommLoss"
shot ack-prompt-again 0.3
key Return
wait_until "Return with the condition's name typed did not send" 25 prompt_gone
wait_until "the simulator never saw the acknowledge with the kept comment (RTU-7 is $(rtu))" 50 \
  rtu_is "true false operator kept note"
shot ack-acked 0.5

# Confirm, with a comment of its own.
y="$(accent_y)"
fill 1249 $((y - 37)) "confirmed here"
must ask
xdotool type --delay 25 "CommLoss"
sleep 0.3
read -r bx by <<< "$(prompt_button)"
click "$bx" "$by"
wait_until "the prompt's Confirm did not close it" 25 prompt_gone
wait_until "the simulator never saw the confirm (RTU-7 is $(rtu))" 50 rtu_is "true true operator confirmed here"
shot ack-confirmed 0.5

# At the wire: the recording holds the stale Acknowledge refused, then the two answered Good;
# ConditionRefresh calls the page made meanwhile aside, no other call was sent.
stop_recording
calls="$(recorded_calls "$(newest_recording)" | grep -v '^3875 ' | tr '\n' ' ')"
[ "$calls" = "9111 0x809a0000 9111 0x00000000 9113 0x00000000 " ] ||
  fail "the recorded calls are not the refused Acknowledge, the Acknowledge and the Confirm: ${calls:-none}"
close_program
finish
