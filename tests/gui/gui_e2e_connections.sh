#!/usr/bin/env bash
# Connections and trust end to end, driven as a user would against the built-in bench simulator:
# a connection added through the dialog (an address without its path refused at once, the right
# one typed, endpoints asked, a user name login), its test meeting the trust review for the
# simulator's certificate, a trust for this session that writes nothing, Save and connect meeting
# the review again, a permanent trust that lands in the trust list folder, an export through the
# file dialog that asks before replacing a file, the import of that file by a second start on a
# fresh configuration folder (the password marked missing, the trust record cleared), and About
# with its licence notices. The screenshots are kept in OUTPUT_DIR to be looked at; every step
# waits for a screen or file state, bounded.
#
# usage: gui_e2e_connections.sh PROGRAM OUTPUT_DIR
set -euo pipefail

mode=live program="$1" out="$2"
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
start_xvfb
stand_in_file_dialog

# The system opener is a stand-in that notes what it was asked to open.
cat > "$work/bin/xdg-open" <<SH
#!/bin/sh
printf '%s\n' "\$*" >> "$work/opened"
SH
chmod +x "$work/bin/xdg-open"

# The simulator on a port of our own, so the address can be typed.
port="$(free_port)"
export OPC_LUMVAR_SIM_PORT="$port"
url="opc.tcp://127.0.0.1:$port/opc-lumvar"
certs="$work/config/pki/trusted/certs"

# The theme's colours (dark): accent buttons, chosen rows, selected tabs, a dialog's card, muted
# text, success, danger, and the fill of a warning callout.
accent=3574F0 accent_tint=25324A selection=2E436E surface=2B2D30 muted=B4B8BF success=5FB865 danger=E5675F
warning_tint=413E35

# The trust review is up: the red shield of its title, wherever the card's height puts it.
review_shown() { shows "$danger" 30x300+420+100 15; }
# Its buttons: their row follows the card's height, found by the red text of Reject.
review_row() { locate "$danger" 70x400+705+450 | cut -d' ' -f2; }
# The review's one button after a decision (Close or Hide), found by its accent.
review_close() { locate "$accent" 36x400+437+450; }

# press WHAT X Y COMMAND...: clicks until COMMAND holds (a press lost under load is repeated),
# at most four presses, each given PRESS_WAIT tries of 0.2 s (20); a failure is counted and the
# script goes on.
press() { TRY_WAIT="${PRESS_WAIT:-20}" try "$1" 4 "click $2 $3" "${@:4}"; }
# press_key WHAT KEY COMMAND...: the same with a key.
press_key() { TRY_WAIT=20 try "$1" 4 "key $2" "${@:3}"; }
# from_palette WHAT QUERY COMMAND...: takes the palette's first result for QUERY until COMMAND
# holds, at most three times.
from_palette() {
  local what="$1" query="$2"
  shift 2
  for _ in 1 2 3; do
    palette "$query"
    for _ in $(seq 1 20); do
      "$@" && return 0
      sleep 0.2
    done
    key Escape
  done
  fail "$what"
  return 1
}
# The screen kept when a step the rest needs fails (must).
stop_shot=conn-failed

workspace_has() { grep -q "$1" "$2/workspace.json" 2>/dev/null; }
json_field() {
  python3 - "$1" "$2" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
profile = next(p for p in doc["profiles"] if p["id"] == "plant-b")
print(json.dumps(profile[sys.argv[2]]))
PY
}

start_program "$program"
key shift  # the first key event of a fresh X server is lost

# The bench simulator is up and its own connection open: its status dot turns violet.
wait_colour 8B6FE0 300x790+40+76 "the bench simulator never showed as connected"
[ "$failures" -eq 0 ] || { close_program; finish; }

# ---- a new connection through the dialog ------------------------------------------------------
must press_key "the connection dialog did not open" ctrl+n shows "$accent" 80x16+1000+735
xdotool type --delay 25 "Plant B"
must press "the Endpoint tab did not open" 395 239 shows "$selection" 150x10+345+234
# The address without its path: the simulator refuses it, and says so at once rather than after
# the query's fifteen seconds of retries.
fill 757 229 "${url%/opc-lumvar}"
press "the refused address was not reported within 10 s" 1031 228 shows "$danger" 130x12+476+737 15 40 || true
shot conn-refused-url 0.3
click 757 229
key End
xdotool type --delay 25 "/opc-lumvar"
# Get endpoints: the simulator's list, its strongest endpoint preselected.
must press "the endpoints never came" 1031 228 shows "$accent_tint" 500x20+560+392
shot conn-endpoints 0.3
# A user name login; the password goes to the credential store, never into the workspace.
must press "the Identity tab did not open" 392 273 shows "$selection" 150x10+345+268
must press "the user name login was not chosen" 668 270 shows "$accent_tint" 450x16+560+262 6 2000
fill 678 394 "operator"
fill 954 394 "brimwelk"

# ---- Test: the trust review, trusted for this session only -----------------------------------
# Test first asks for the endpoints, then connects: the footer says so at once; the review comes
# when the server's certificate does.
test_started() { review_shown || shows "$muted" 300x12+476+737 20 40; }
must press "Test did not start" 398 741 test_started
must wait_until "Test did not meet the trust review" 150 review_shown
shot conn-trust-review 0.5
row="$(review_row)"
must press "the trust for this session was not taken" 638 "${row:-687}" hides "$danger" 70x400+705+450 15
# The review follows the test to its end (the session opened and closed again); the footer below
# keeps the outcome, checked once the review is closed.
shot conn-trust-session 1.5
read -r x y <<< "$(review_close)"
press "the trust review did not close" "${x:-456}" "${y:-715}" hides "$accent" 36x400+437+450 || true
# The test's outcome stays in the footer: a session was activated and closed.
wait_until "the test did not end in an activated session" 50 shows "$success" 130x12+476+737 15 40 || true
shot conn-tested 0.3
# A trust for this session is never written down.
if compgen -G "$certs/*" > /dev/null; then fail "a trust for this session wrote $(ls "$certs")"; fi

# ---- Save and connect: asked again, trusted permanently --------------------------------------
must press "Save and connect did not close the dialog" 1039 741 hides "$accent" 80x16+1000+735
must wait_until "Save and connect did not meet the trust review" 150 review_shown
wait_until "the saved connection was not written" 25 workspace_has '"plant-b"' "$work/config" || true
[ "$(json_field "$work/config/workspace.json" last_trusted_thumbprint 2>/dev/null)" = null ] ||
  fail "the session trust of the test was recorded as a trusted thumbprint"
grep -q brimwelk "$work/config/workspace.json" && fail "the password is in the workspace file"
row="$(review_row)"
must press "the permanent trust was not taken" 499 "${row:-687}" hides "$danger" 70x400+705+450 15
wait_file "$certs/OPC Lumvar simulator \[*\].der" "the permanent trust wrote nothing to $certs" 50
# The review names the file that is on disk.
shot conn-trust-permanent 1
thumb="$(json_field "$work/config/workspace.json" last_trusted_thumbprint 2>/dev/null | tr -d '":')"
file="$(basename "$(compgen -G "$certs/*.der" | head -n 1)")"
[[ "$file" == *"[$thumb].der" ]] || fail "the profile remembers thumbprint $thumb, the trust list holds $file"
read -r x y <<< "$(review_close)"
press "the trust review did not close" "${x:-456}" "${y:-715}" hides "$accent" 36x400+437+450 || true
# Connected: Plant B's status dot in the explorer turns green.
wait_until "Plant B never showed as connected" 100 shows "$success" 24x24+290+396 10 || true
shot conn-connected 0.3

# ---- export, asking before replacing a file --------------------------------------------------
mkdir -p "$work/share"
echo "kept" > "$work/share/connections.json"
must from_palette "the import and export window did not open" import shows "$accent" 60x24+463+562
answer_dialog "$work/share/connections.json"
press "the file dialog was not asked" 933 434 grep -q -- "--save" "$work/dialog-asked" || true
wait_until "the chosen path was not taken" 25 test ! -f "$work/dialog-answer" || true
# Given time, as a second press would land on the Replace button that takes its place.
PRESS_WAIT=75 must press "the export did not ask before replacing" 492 573 shows "$danger" 400x12+480+509 15 40
shot conn-export-exists 0.3
[ "$(cat "$work/share/connections.json")" = kept ] || fail "the existing file was replaced without asking"
press "Replace did not write the file" 491 587 grep -q '"opc-lumvar-connections"' "$work/share/connections.json" || true
grep -q brimwelk "$work/share/connections.json" && fail "the password is in the export"
close_program

# ---- a second start on a fresh configuration folder imports the file -------------------------
export OPC_LUMVAR_CONFIG_DIR="$work/config2"
start_program "$program"
key shift
wait_colour 8B6FE0 300x790+40+76 "the second start's bench simulator never showed as connected"
must from_palette "the import and export window did not open again" import shows "$surface" 200x10+600+520 1 1500
must press "the Import side did not open" 563 394 shows "$accent" 40x14+470+538
answer_dialog "$work/share/connections.json"
# A file chosen for an import is read at once: its profile is listed.
must press "the exported file was not read" 933 463 shows "$accent" 12x12+463+484
shot conn-import 0.3
press "the import was not saved" 492 563 workspace_has '"plant-b"' "$work/config2" || true
[ "$(json_field "$work/config2/workspace.json" password_missing 2>/dev/null)" = true ] ||
  fail "the imported profile does not mark its password missing"
[ "$(json_field "$work/config2/workspace.json" last_trusted_thumbprint 2>/dev/null)" = null ] ||
  fail "the imported profile kept the exporting computer's trust record"
# The imported site, opened, lists Plant B; connecting it asks for the password that stayed behind.
press "the imported site did not open" 54 384 shows DFE1E5 30x12+104+401 12 || true
asked_for_password() { shows "$warning_tint" 400x16+585+207 3; }
counted=$failures
for _ in 1 2 3; do
  right_click 121 407
  click 173 447  # Connect, the first entry of the row's menu
  wait_until "connecting the imported profile did not ask for its password" 20 asked_for_password && break
  key Escape
done
asked_for_password || { shot conn-failed 0.2; close_program; finish; }
failures=$counted  # a menu press lost and repeated above is no failure
shot conn-password-missing 0.3
key Escape

# ---- About and its licence notices -----------------------------------------------------------
must from_palette "About did not open" "about opc" shows "$surface" 200x10+600+520 1 1500
shot conn-about 0.5
press "the licence notices were not written" 862 587 test -f "$work/config2/THIRD_PARTY_NOTICES.txt" || true
wait_until "the system opener was not asked to open the licence notices" 25 \
  grep -qxF "$work/config2/THIRD_PARTY_NOTICES.txt" "$work/opened" || true
close_program
finish
