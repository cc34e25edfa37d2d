#!/usr/bin/env bash
# A rejected certificate reviewed again, and a watch list of setpoints written through, driven as
# a user would against the bench simulator behind its encrypted channel. The bench's certificate
# is new: the review is answered with Reject (no session; the certificate kept among the
# rejected), then "Review certificate…" from the bench's row menu in the explorer forgets the
# rejection, connects again and brings the review back, where the certificate is trusted
# permanently and the session opens. Then a watch list of the plant's three setpoints, written
# here by hand, is opened: its grid shows each setpoint's unit and the pencil of a writable
# value, and a write of DosingSetpoint goes through its confirmation (read back by a second
# client). The screenshots are kept in OUTPUT_DIR to be looked at; every wait is bounded.
#
# usage: gui_e2e_review.sh PROGRAM OUTPUT_DIR
set -euo pipefail

mode=live program="$1" out="$2"
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
start_xvfb
stand_in_file_dialog
bench_on_free_port
export OPC_LUMVAR_BENCH_SECURITY=encrypted
pki="$work/config/pki"
started=$SECONDS
trap 'import -window root "$out/review-stopped.png" 2>/dev/null; echo "gui_e2e_review: stopped at line $LINENO after $((SECONDS - started)) s; the program said: $(tail -n 3 "$work/program.log" 2>/dev/null)"' ERR

# Colours (dark theme): primary buttons, danger (Reject, the review's shield, "rejected"), the
# bench's status dot.
primary=3574F0 danger=E5675F connected=8B6FE0
has_colour() { [ -n "$(where "$1" "$2")" ]; }
lacks_colour() { [ -z "$(where "$1" "$2")" ]; }

start_program "$program"
key shift  # the first key event of a fresh X server is lost

# Coordinates (1440 x 900 window): the review card is centred; its buttons lie in its lower part,
# found by colour: Trust permanently in the primary colour, Reject as danger text to the right of
# it (the title's shield is danger too, above the region). The explorer's bench row is at
# (145,167), its state label ("rejected" in danger) at its right end.
dialog_area=1000x200+200+560
bench_label=90x16+240+160
wait_until "the bench's certificate was never shown for review" 150 has_colour "$danger" "$dialog_area"
shot review-first 0.3

# ---- Reject: no session, the certificate kept among the rejected ----------------------------
reject() { click_colour "$danger" "$dialog_area" 12 6; }
try "the review did not take Reject" 5 reject lacks_colour "$danger" "$dialog_area"
wait_until "the explorer never showed the bench's certificate as rejected" 50 has_colour "$danger" "$bench_label"
wait_file "$pki/rejected/certs/*" "the rejection kept no certificate in $pki/rejected/certs" 50
shot review-rejected 0.3
[ "$failures" -eq 0 ] || { close_program; finish; }

# ---- Review certificate… from the bench row's menu -------------------------------------------
# The menu opens at the pointer; "Review certificate…" is its first entry, 40 px below the row.
# The review comes back once the rejection is forgotten and the new connect meets the certificate.
review_again() {
  xdotool mousemove 145 167 mousedown 3
  sleep 0.2
  xdotool mouseup 3
  sleep 0.6
  xdotool mousemove 225 207 click 1
}
try "the review did not come back after Review certificate…" 4 review_again has_colour "$danger" "$dialog_area"
wait_until "the review's buttons never came back" 50 has_colour "$primary" "$dialog_area"
if compgen -G "$pki/rejected/certs/*" > /dev/null; then fail "the review left the rejection: $(ls "$pki/rejected/certs")"; fi
shot review-again 0.3

# ---- Trusted permanently: written to the trust list, the session opens ------------------------
trust_permanently() { click_colour "$primary" "$dialog_area" 40 12; }
try "the review did not take Trust permanently" 5 trust_permanently lacks_colour "$danger" "$dialog_area"
wait_file "$pki/trusted/certs/OPC Lumvar simulator \[*\].der" "the trust wrote nothing to $pki/trusted/certs" 50
shot review-trusted 0.5
close_review() { click_colour "$primary" "$dialog_area" 20 12; }
try "the review did not close" 5 close_review lacks_colour "$primary" "$dialog_area"
wait_until "the bench simulator never showed as connected" 150 has_colour "$connected" 300x790+40+76
[ "$failures" -eq 0 ] || { close_program; finish; }

# ---- a watch list of the plant's setpoints -----------------------------------------------------
list="$work/setpoints.uawatch.yaml"
cat > "$list" <<'YAML'
version: 1
server:
  applicationUri: urn:opc-lumvar:simulator
namespaces:
  water-plant: urn:opc-lumvar:sim:water-plant
subscription:
  name: Setpoints
  publishingInterval: 500ms
items:
  - node: water-plant:s=Intake.P101.SpeedSetpoint
  - node: water-plant:s=Intake.P102.SpeedSetpoint
  - node: water-plant:s=Dosing.DosingSetpoint
YAML
# Opened from the first subscription's page menu (its "…" at (1417,92)), whose second entry is
# "Open watch list…" (at (1295,152)); the stand-in file dialog answers with the list.
answer_dialog "$list"
# A menu opened with the pointer chooses no row: the pointer moves onto its first row, which then
# shows the accent.
open_menu() { xdotool mousemove 1417 92 click 1; sleep 0.3; xdotool mousemove 1330 124; }
try "the subscription menu did not open" 3 open_menu has_colour "$primary" 220x24+1220+112
xdotool mousemove 1295 152 click 1
wait_until "the watch list was not asked for" 25 grep -q "title=Open watch list" "$work/dialog-asked"
# The grid's rows (1440 x 900): 24 px high from y 231; the display name from x 420, the value
# from 705, the unit from 776. A pencil after the name widens its ink by about 21 px:
# "SpeedSetpoint P101" alone is about 104 px wide, with its pencil 124; "DosingSetpoint" 78 and 99.
row_y() { echo $((231 + 24 * $1)); }
pencil_ink=(115 115 90)
wait_until "the watch list did not fill a grid of three" 50 inked "20x20+410+$(($(row_y 2) - 10))"
shot review-setpoints 1
penciled() { [ "$(ink_width "260x16+414+$(($(row_y "$1") - 8))")" -ge "${pencil_ink[$1]}" ]; }
with_unit() { inked "50x16+776+$(($(row_y "$1") - 8))"; }
for row in 0 1 2; do
  wait_until "row $((row + 1)) of the setpoints shows no pencil" 25 penciled "$row" || true
  wait_until "row $((row + 1)) of the setpoints shows no unit" 25 with_unit "$row" || true
done

# DosingSetpoint written from the grid: a double-click on its value gives the write box the keys,
# Enter asks, and the confirmation's primary button writes; the result's checks are green.
success=5FB865
# The card fits its rows, so its foot stands between these heights whatever they hold.
modal_area=600x200+600+560
y="$(row_y 2)"
xdotool mousemove 560 "$y" click 1
sleep 0.4
ask_write() {
  xdotool mousemove 740 "$y" click --repeat 2 --delay 80 1
  sleep 0.5
  key ctrl+a
  xdotool type --delay 20 "1.5"
  key Return
}
try "the write was not offered for confirmation" 3 ask_write has_colour "$primary" "$modal_area"
shot review-write-confirm 0.3
confirm_write() { click_colour "$primary" "$modal_area" 40 12; }
try "the write did not go through its confirmation" 3 confirm_write has_colour "$success" 400x300+470+250
written() { [ "$(sim_value "$url" Dosing.DosingSetpoint)" = 1.5 ]; }
wait_until "a second client does not read the written setpoint 1.5" 5 written
shot review-write-done 0.3
close_written() { click_colour "$primary" "$modal_area" 12 10; }
try "the write confirmation did not close" 3 close_written lacks_colour "$primary" "$modal_area"
close_program
echo "gui_e2e_review: done in $((SECONDS - started)) s"
finish
