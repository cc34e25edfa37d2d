#!/usr/bin/env bash
# The pages' inspector panel in a fixture run against golden images, with the explorer docked:
# the items page with its selected item, the chart page, the alarms page with its selected
# limit alarm and the chunk decoder with a field of its decode tree selected, in a window filling
# the 1440 x 900 screen and in a 960 x 640 one; then, at 960 x 640, the items page's panel made
# taller by dragging its top edge.
#
# usage: gui_inspector.sh PROGRAM OUTPUT_DIR
# UPDATE_GOLDEN=1 replaces the golden images with this run's screenshots.
set -euo pipefail

mode=fixture program="$1" out="$2"
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
start_xvfb
start_program "$program"
# The first key event a fresh Xvfb delivers is lost (xdotool's keymap change).
key shift

# A click held for a moment: a press and release between two frames never shows as a click.
click_at() { xdotool mousemove "$1" "$2" mousedown 1 sleep 0.1 mouseup 1; }

# The explorer's rows and the subscription's view tabs lie at the same place at both sizes.
for size in 1440x900 960x640; do
  timeout 10 xdotool windowsize --sync "$window" "${size%x*}" "${size#*x}" || fail "the window was not resized to $size"
  xdotool mousemove 700 700
  click_at 180 383  # Intake overview
  sleep 0.5
  click_at 381 92   # Items
  shot "inspector-items-${size%x*}" 1.2
  click_at 456 92   # Chart
  shot "inspector-chart-${size%x*}" 1.2
  click_at 161 336  # Alarms & events
  shot "inspector-alarms-${size%x*}" 1.2
  palette "decode a ua tcp chunk"
  sleep 0.5
  click_at 440 373  # a field of the decode tree: its bytes and details in the panel
  shot "inspector-decoder-${size%x*}" 1.2
done

# The stacked panel's top edge, dragged 120 points up.
click_at 180 383  # Intake overview
sleep 0.5
click_at 381 92   # Items
edge_y=447  # the panel's top edge at this size
xdotool mousemove 650 "$edge_y" sleep 0.3 mousedown 1 sleep 0.1 mousemove 650 $((edge_y - 60)) sleep 0.1 \
  mousemove 650 $((edge_y - 120)) sleep 0.1 mouseup 1
xdotool mousemove 700 100
shot "inspector-items-960-taller" 1.2

close_program
finish
