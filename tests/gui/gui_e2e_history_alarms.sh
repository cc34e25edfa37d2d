#!/usr/bin/env bash
# Charts, history and alarms against the built-in bench simulator, driven as a user would with
# the command palette, clicks and keys: a subscription's chart for about ten seconds; an hour of
# a plant variable's history read raw and paged through to its end, and processed with each
# aggregate the page offers, every read exported to CSV through the stand-in file dialog and
# read back; the first retained condition acknowledged and confirmed with a comment, checked by
# a second client, and the event log. Clicks can be lost on a busy machine, so every step waits
# for a file or a screen state and tries again a bounded number of times. The screenshots are
# kept in OUTPUT_DIR to be looked at.
#
# usage: gui_e2e_history_alarms.sh PROGRAM OUTPUT_DIR
set -euo pipefail

mode=live program="$1" out="$2"
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
start_xvfb
stand_in_file_dialog

# The simulator on a port of our own, so that a second client can check what it holds. The
# simulator's connection logs in as its operator over an encrypted channel: Acknowledge and
# Confirm need the right to call methods, which the anonymous login lacks.
sim_port="$(free_port)"
export OPC_LUMVAR_SIM_PORT="$sim_port"
export OPC_LUMVAR_BENCH_SECURITY=encrypted
sim_url="opc.tcp://127.0.0.1:$sim_port/opc-lumvar"

start_program "$program"
key shift  # the first key event of a fresh X server is lost

# colour_at HEX REGION: true when the colour shows in the screen's region.
colour_at() { [ "$(count_colour "$1" "$2")" -gt 0 ]; }
not_colour_at() { ! colour_at "$@"; }

# The simulator's certificate is new to this home: trusted for this session from its prompt
# (found by the red text of its Reject button), then the prompt is closed.
# While it shows, the explorer lies under its scrim; once the session is open it offers Close.
wait_until "the simulator's trust prompt never showed" 100 near_at_least E5675F 70x400+705+450 20
for _ in 1 2 3; do
  xdotool mousemove 638 687 click 1
  for _ in $(seq 1 25); do colour_at 3574F0 80x30+420+700 && break 2; sleep 0.2; done
done
for _ in 1 2 3; do
  key Escape
  sleep 0.5
  not_colour_at 3574F0 80x30+420+700 && break
done
wait_until "the bench simulator never showed as connected" 100 colour_at 8B6FE0 300x790+40+76
[ "$failures" -eq 0 ] || { close_program; finish; }

# ---- The live chart of the simulator's first subscription -----------------------------------
palette "intake overview"
sleep 1
xdotool mousemove 449 92 click 1  # the Chart view
chart=800x220+355+170
wait_until "the chart never drew its first series" 50 colour_at 3987E5 "$chart"
import -window root "$work/chart-0.png"
sleep 10
shot e2e-hist-chart 0
convert "$out/e2e-hist-chart.png" -crop "$chart" +repage "$work/chart-b.png"
convert "$work/chart-0.png" -crop "$chart" +repage "$work/chart-a.png"
moved="$(compare -metric AE "$work/chart-a.png" "$work/chart-b.png" /dev/null 2>&1 || true)"
[ "${moved%% *}" != 0 ] || fail "the chart did not move in ten seconds"

# ---- History ---------------------------------------------------------------------------------
# rows FILE: the data lines of an exported CSV (0 when there is no file).
rows() { [ -f "$1" ] && echo $(($(wc -l < "$1") - 1)) || echo 0; }
# export_csv NAME: exports the shown read through the stand-in dialog and waits for the file.
export_csv() {
  local file="$work/$1.csv"
  rm -f "$file"
  for _ in 1 2 3; do
    answer_dialog "$file"
    xdotool mousemove 1022 140 click 1
    for _ in $(seq 1 25); do
      [ -f "$file" ] && return 0
      sleep 0.2
    done
  done
  fail "the export $1.csv was never written"
  # What the screen and the program showed, for a failure seen only in a log.
  import -window root "$out/failed-$1.png"
  echo "  the file dialog was asked $(wc -l < "$work/dialog-asked" 2>/dev/null || echo 0) times so far;" \
    "the screen is $out/failed-$1.png; the program's last lines:"
  tail -n 5 "$work/program.log" | sed 's/^/    /'
}
# The node field takes what is typed right after the page opens from the palette (replacing
# the node it prefilled from the subscription); Enter reads the last hour.
palette "history of bench simulator"
xdotool type --delay 30 "ns=2;s=Storage.T301.Level"
key Return
sleep 1.5
# level_rows FILE: the export holds tank levels (a Return spent while the prefilled node's
# read was still running leaves that node's values).
level_rows() { python3 -c 'import csv, sys; rows = list(csv.reader(open(sys.argv[1])))[1:]; sys.exit(0 if rows and all(6 < float(r[1]) < 8 for r in rows) else 1)' "$1" 2>/dev/null; }
export_csv raw-1
for _ in 1 2; do
  level_rows "$work/raw-1.csv" && break
  xdotool mousemove 1254 97 click 1  # HistoryRead
  sleep 1.5
  export_csv raw-1
done
shot e2e-hist-raw 0
[ "$(rows "$work/raw-1.csv")" -eq 1000 ] || fail "the first raw page exported $(rows "$work/raw-1.csv") rows, not 1,000"
head -n 1 "$work/raw-1.csv" | grep -qx "source_timestamp,value,status_code,status" ||
  fail "the CSV header is $(head -n 1 "$work/raw-1.csv")"
# Next 1,000 until the server has no more: each page grows the export by what it read.
last="$work/raw-1.csv"
for page in 2 3 4 5 6; do
  before="$(rows "$last")"
  for _ in 1 2 3; do
    xdotool mousemove 917 140 click 1
    sleep 1
    export_csv "raw-$page"
    # After the last page the button is gone and the export stays as it was: three tries.
    [ "$(rows "$work/raw-$page.csv")" -gt "$before" ] && break
  done
  last="$work/raw-$page.csv"
  [ "$(rows "$last")" -gt "$before" ] || break
done
shot e2e-hist-paged 0.5
python3 - "$last" <<'PY' || fail "the paged raw export is not an hour of values in time order"
import csv, datetime, sys
rows = list(csv.reader(open(sys.argv[1])))[1:]
times = [datetime.datetime.strptime(r[0], "%Y-%m-%d %H:%M:%S.%f") for r in rows]
assert len(rows) >= 3500, f"{len(rows)} rows"
assert all(a < b for a, b in zip(times, times[1:])), "timestamps out of order"
span = (times[-1] - times[0]).total_seconds()
assert span >= 3500, f"the rows span {span} s"
assert all(r[3] == "Good" and 6 < float(r[1]) < 8 for r in rows), "a row is not a Good tank level"
print(f"gui_e2e_history_alarms: {len(rows)} raw values over {span:.0f} s")
PY

# Processed: each aggregate of the select, read again and exported; a lost click shows as an
# export equal to the one before, and is tried again.
xdotool mousemove 430 97 click 1  # Processed
sleep 0.5
# menu_option_y K: the middle of option K of the open select menu. The menu opens with its
# current option (accent filled) over the select, its top off the screen for the later ones;
# its six options lie 28 px apart between borders 175 px apart, so the current one's index
# follows from its place above the bottom border, and option K's place from that. Read down a
# column of the screen right of the options' texts.
menu_option_y() {
  import -window root "$work/probe.png"
  convert "$work/probe.png" -crop 1x450+1100+0 txt:- | python3 -c '
import re, sys
colours = [m.group(1).upper() for m in (re.search(r"#([0-9A-Fa-f]{6})", l) for l in sys.stdin) if m]
lit = [y for y, c in enumerate(colours) if c == "3574F0"]
if not lit: sys.exit(1)
middle = (lit[0] + lit[-1]) / 2
bottom = next((y for y in range(lit[-1], len(colours)) if colours[y] == "393B40"), None)
if bottom is None: sys.exit(1)
current = round((middle - (bottom - 175) - 17.5) / 28)
print(round(middle + 28 * (int(sys.argv[1]) - current)))' "$1"
}
aggregates=(Average Minimum Maximum Interpolative Count TimeAverage)
previous=""
for i in "${!aggregates[@]}"; do
  name="${aggregates[$i]}"
  for _ in 1 2 3; do
    xdotool mousemove 1066 97 click 1  # the aggregate select
    y=""
    for _ in 1 2 3 4 5; do
      sleep 0.3
      y="$(menu_option_y "$i" || true)"
      [ -n "$y" ] && break
    done
    # A menu that did not open (or a click that closed it): a click beside it, and again.
    [ -n "$y" ] || { xdotool mousemove 700 600 click 1; continue; }
    xdotool mousemove 1037 "$y" click 1
    sleep 0.3
    xdotool mousemove 1358 97 click 1  # HistoryRead
    sleep 1.5
    export_csv "$name"
    [ -n "$previous" ] && cmp -s "$work/$name.csv" "$previous" && continue
    break
  done
  [ "$name" = Minimum ] && shot e2e-hist-processed 0
  previous="$work/$name.csv"
done
python3 - "$work" "${aggregates[@]}" <<'PY' || fail "the processed exports do not hold together"
import csv, sys
folder, names = sys.argv[1], sys.argv[2:]
read = {n: list(csv.reader(open(f"{folder}/{n}.csv")))[1:] for n in names}
for n, rows in read.items():
    assert 12 <= len(rows) <= 13, f"{n}: {len(rows)} intervals"
    bit = "Interpolated" if n == "Interpolative" else "Calculated"
    assert all(bit in r[3] for r in rows), f"{n}: a status without {bit}"
    # Only the first interval, which starts before the stored values, may have no data.
    assert all(r[3].startswith("Good") and r[1] for r in rows[1:]), f"{n}: an interval after the first is not Good"
# The last hour's intervals are aligned to five minutes of the clock: reads on either side of a
# five-minute mark cover intervals shifted by one. The aggregates are compared on the intervals
# all of them cover, leaving out each read's first (it may have no data) and last (it may end
# before its next stored value).
at = {n: {r[0]: r for r in rows} for n, rows in read.items()}
edges = {rows[0][0] for rows in read.values()} | {rows[-1][0] for rows in read.values()}
times = sorted(set.intersection(*(set(a) for a in at.values())) - edges)
assert len(times) >= 9, f"the aggregates share only {len(times)} whole intervals"
value = {n: [float(at[n][t][1]) for t in times] for n in names}
for k, t in enumerate(times):
    lo, hi = value["Minimum"][k], value["Maximum"][k]
    for n in ("Average", "TimeAverage"):
        assert lo - 1e-6 <= value[n][k] <= hi + 1e-6, f"{n} {value[n][k]} outside [{lo}, {hi}] at {t}"
    assert lo - 0.01 <= value["Interpolative"][k] <= hi + 0.01, f"Interpolative outside at {t}"
    assert lo < hi, f"no spread at {t}"
    # Whole intervals of a value a second hold about 300 values.
    assert value["Count"][k] == int(value["Count"][k]) and 250 <= value["Count"][k] <= 301, f"Count {value['Count'][k]} at {t}"
print(f"gui_e2e_history_alarms: {len(times)} shared intervals of {len(names)} aggregates")
PY

# ---- Alarms ----------------------------------------------------------------------------------
# conditions: the retained conditions as the second client sees them, one JSON list.
conditions() {
  timeout 60 node "$here/alarm_check.js" "$sim_url" 2>/dev/null |
    sed -n 's/^RESULT //p' | python3 -c 'import json, sys; print(json.dumps(json.load(sys.stdin)["conditions"]))' 2>/dev/null || echo "[]"
}
# A condition the operator acknowledged (STATE acked) or confirmed (STATE confirmed) with our comment.
operator_did() {
  conditions | python3 -c '
import json, sys
want = sys.argv[1]
ok = any(c["user"] == "operator" and c[want] and (want != "acked" or c["comment"] == "e2e ack")
         for c in json.load(sys.stdin))
sys.exit(0 if ok else 1)' "$1"
}
before="$(conditions)"
echo "gui_e2e_history_alarms: retained before: $before"
python3 -c 'import json, sys; sys.exit(0 if any(not c["acked"] for c in json.loads(sys.argv[1])) else 1)' "$before" ||
  fail "the simulator has no unacknowledged condition to start from"

# accent_y: the middle of the condition inspector's accent button (Acknowledge, then Confirm),
# with the pointer off it (a hovered button takes another colour).
accent_y() {
  xdotool mousemove 900 700
  sleep 0.2
  import -window root "$work/probe.png"
  convert "$work/probe.png" -crop 40x520+1380+150 txt:- | { grep -i "#3574F0" || true; } |
    sed 's/^[0-9]*,\([0-9]*\):.*/\1/' | sort -n | awk 'NR == 1 { a = $1 } { b = $1 } END { if (NR) print 150 + int((a + b) / 2) }'
}
palette "alarms & events of bench simulator"
sleep 1
xdotool mousemove 600 187 click 1  # the first condition
sleep 0.5
shot e2e-hist-alarms 0
for _ in 1 2 3; do
  y="$(accent_y)"
  [ -n "$y" ] || { sleep 0.5; continue; }
  xdotool mousemove 1249 $((y - 37)) click 1  # its comment field
  sleep 0.3
  key ctrl+a
  xdotool type --delay 30 "e2e ack"
  xdotool mousemove 1358 "$y" click 1
  for _ in $(seq 1 10); do operator_did acked && break 2; sleep 0.5; done
done
operator_did acked || fail "the simulator never saw the acknowledge with its comment"
shot e2e-hist-acked 0.5
for _ in 1 2 3; do
  y="$(accent_y)"
  [ -n "$y" ] || { sleep 0.5; continue; }
  xdotool mousemove 1371 "$y" click 1
  for _ in $(seq 1 10); do operator_did confirmed && break 2; sleep 0.5; done
done
operator_did confirmed || fail "the simulator never saw the confirm"

# The event log lists the condition's events (their severity chips).
xdotool mousemove 508 93 click 1
wait_until "the event log shows no condition event" 25 colour_at 3B2723 100x300+440+170
shot e2e-hist-events 0.5
close_program
finish
