#!/usr/bin/env bash
# A live session against the built-in bench simulator, driven as a user would with the
# command palette: a subscription tab, its Trace view (whose rows go on coming under a resting
# pointer), a pasted chunk on the chunk decoder page, a recording of a few seconds that tshark
# reads without a malformed packet and that opens on the recordings page, and About with its
# website and licence notices. The screenshots are kept in OUTPUT_DIR to be looked at; the
# checks wait for states.
#
# usage: gui_e2e.sh PROGRAM OUTPUT_DIR
set -euo pipefail

mode=live program="$1" out="$2"
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
start_xvfb

# The system opener is a stand-in that notes what it was asked to open.
mkdir -p "$work/bin"
cat > "$work/bin/xdg-open" <<SH
#!/bin/sh
printf '%s\n' "\$*" >> "$work/opened"
SH
chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"

start_program "$program"
key shift  # the first key event of a fresh X server is lost

# The bench simulator's connection opens by itself: its status dot turns violet.
wait_colour 8B6FE0 300x790+40+76 "the bench simulator never showed as connected"
[ "$failures" -eq 0 ] || { close_program; finish; }

# Its first subscription, from the palette; values arrive in the grid.
palette "intake overview"
shot e2e-subscription 3

# The connection's Trace view fills while the subscription publishes; the second row, a
# Publish response, opens in the inspector.
palette "trace bench"
sleep 4
xdotool mousemove 600 212 click 1
shot e2e-trace 1
# The pointer stays on the grid and the rows go on coming: new messages at the top push the row
# clicked down, so the rows a few seconds on are not the rows of now.
import -window root -crop 600x200+360+180 +repage "$work/trace-rest-a.png"
sleep 3
import -window root -crop 600x200+360+180 +repage "$work/trace-rest-b.png"
moved="$(compare -metric AE "$work/trace-rest-a.png" "$work/trace-rest-b.png" null: 2>&1 || true)"
awk -v d="${moved%% *}" 'BEGIN { exit !(d > 0) }' || fail "the Trace rows stood still under the resting pointer"

# A HEL message pasted on the chunk decoder page decodes.
palette "decode a ua tcp chunk"
sleep 0.5
xdotool mousemove 900 95 click 1
sleep 0.3
key ctrl+a
xdotool type --delay 5 "48454c463800000000000000ffff0000ffff00000000000000000000180000006f70632e7463703a2f2f6c6f63616c686f73743a34383430"
shot e2e-decoder 1.5

# A recording of ten seconds, stopped from the palette.
palette "record bench"
wait_file "$work/recordings/*/trace.pcapng" "the recording never started" 50
sleep 10
palette "stop recording"
wait_file "$work/recordings/*/recording.json" "the recording has no manifest" 50
sleep 1
pcap="$(compgen -G "$work/recordings/*/trace.pcapng" | head -n 1 || true)"
if [ -n "$pcap" ] && command -v tshark > /dev/null && command -v text2pcap > /dev/null; then
  as_opcua_capture "$pcap" "$work/chunks.pcap" || fail "text2pcap could not read the chunks"
  count() {
    tshark -n -r "$work/chunks.pcap" "$@" -T fields -e frame.number 2>/dev/null | wc -l
  }
  packets="$(count)"
  opcua="$(count -Y opcua)"
  malformed="$(count -Y _ws.malformed)"
  tshark -n -r "$pcap" > /dev/null 2>&1 || fail "tshark cannot read trace.pcapng"
  [ "$opcua" -gt 0 ] || fail "tshark reads no OPC UA message from the recording ($packets packets)"
  [ "$malformed" -eq 0 ] || fail "tshark finds $malformed malformed packets of $packets"
  echo "gui_e2e: the recording holds $packets packets, $opcua read as OPC UA, $malformed malformed"
fi

# The recording reopens on the recordings page: the Recordings section of the side panel,
# then its first row.
xdotool mousemove 20 242 click 1
sleep 0.5
xdotool mousemove 150 100 click 1
shot e2e-recording 2

# About: the website and the licence notices go to the system opener.
palette "about opc"
shot e2e-about 1
xdotool mousemove 670 472 click 1
sleep 0.5
xdotool mousemove 862 587 click 1
wait_file "$work/config/THIRD_PARTY_NOTICES.txt" "the licence notices were not written" 25
for wanted in "https://opc-lumvar.tolvenhart.com" "$work/config/THIRD_PARTY_NOTICES.txt"; do
  for _ in $(seq 1 25); do
    grep -qxF "$wanted" "$work/opened" 2>/dev/null && break
    sleep 0.2
  done
  grep -qxF "$wanted" "$work/opened" 2>/dev/null || fail "the system opener was not asked to open $wanted"
done
close_program
finish
