#!/usr/bin/env bash
# The connection dialog's Site menu under the real pointer, against the built-in bench simulator:
# the chevron at the Site field's right end opens the menu of the workspace's sites above the
# dialog, a click on a site chooses it, Escape with the menu open closes only the menu, the first
# click after it lands, and the connection is saved under the chosen site. Each of these clicks is
# made once: a click the window lost is the fault looked for, not the machine's load. The
# screenshots are kept in OUTPUT_DIR to be looked at; every wait is bounded.
#
# usage: gui_e2e_site_menu.sh PROGRAM OUTPUT_DIR
set -euo pipefail

mode=live program="$1" out="$2"
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
start_xvfb
bench_on_free_port

# A workspace with two sites and no connection yet: the menu lists them in this order.
mkdir -p "$work/config"
cat > "$work/config/workspace.json" <<'JSON'
{
  "version": 1,
  "sites": ["North works", "South works"],
  "profiles": []
}
JSON

# The theme's colours (dark): accent buttons, the chosen row of the dialog's tab list, text.
accent=3574F0 selection=2E436E text=DFE1E5

# In the 1440 x 900 window: the dialog's Save and connect button, the chevron at the Site field's
# right end, the menu's two rows below the field, the Endpoint tab and its URL field, Save.
dialog_open() { shows "$accent" 80x16+1000+735; }
menu_open() { shows "$text" 120x40+860+278 30; }
menu_closed() { ! menu_open; }
endpoint_tab_chosen() { shows "$selection" 150x10+345+234; }
chevron_x=1065 chevron_y=230 south_works_y=315
stop_shot=site-menu-failed

saved_under() {
  python3 - "$work/config/workspace.json" "$1" "$2" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
sys.exit(0 if any(p["name"] == sys.argv[2] and p["site"] == sys.argv[3] for p in doc["profiles"]) else 1)
PY
}

start_program "$program"
key shift  # the first key event of a fresh X server is lost
wait_colour 8B6FE0 300x790+40+76 "the bench simulator never showed as connected"
[ "$failures" -eq 0 ] || { close_program; finish; }

must try "the connection dialog did not open" 4 "key ctrl+n" dialog_open
xdotool type --delay 25 "Line 9 PLC"
must wait_until "the Site menu was shown before it was asked for" 5 menu_closed

# One click on the chevron opens the menu, above the dialog.
click "$chevron_x" "$chevron_y"
must wait_until "one click on the Site field's chevron did not show its menu" 15 menu_open
shot site-menu-open 0.3

# One click on a row chooses that site and closes the menu.
click 895 "$south_works_y"
must wait_until "a click on the menu's South works row did not close it" 15 menu_closed

# Escape with the menu open closes the menu only: the dialog stays.
click "$chevron_x" "$chevron_y"
must wait_until "the Site menu did not open again" 15 menu_open
key Escape
must wait_until "Escape did not close the Site menu" 15 menu_closed
dialog_open || fail "Escape with the menu open closed the dialog"
shot site-menu-escaped 0.3

# The first click after Escape lands: the Endpoint tab opens.
click 395 238
must wait_until "the first click after Escape was lost" 15 endpoint_tab_chosen

# The bench simulator's address, then Save (it asks the server for its endpoints first).
fill 757 229 "$url"
try "Save did not close the dialog" 4 "click 952 741" eval '! dialog_open' || true
wait_until "the connection was not saved under the chosen site South works" 50 saved_under "Line 9 PLC" "South works" ||
  true
shot site-menu-saved 0.5

close_program
finish
