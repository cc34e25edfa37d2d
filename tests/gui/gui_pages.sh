#!/usr/bin/env bash
# The pages that explain a server, live against the built-in bench simulator: the server page
# (state tile of the stat strip, NamespaceArray), a search of the address space, the node page
# of a plant variable with its attributes and references, and a fault switched on the simulator
# page that the explorer's Problems section then lists. The screenshots are kept in OUTPUT_DIR
# to be looked at; the checks wait for states on the screen.
#
# usage: gui_pages.sh PROGRAM OUTPUT_DIR
set -euo pipefail

mode=live program="$1" out="$2"
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
start_xvfb

exact_at_least() { [ "$(count_colour "$1" "$2")" -ge "$3" ]; }

start_program "$program"
key shift  # the first key event of a fresh X server is lost

wait_colour 8B6FE0 300x790+40+76 "the bench simulator never showed as connected"
[ "$failures" -eq 0 ] || { close_program; finish; }

# The simulator's rows under its expanded connection: Simulator, Address space, Server.
xdotool mousemove 150 192 click 1
sleep 1

# Server page: the stat strip's State tile reads Running in green once the overview is read;
# the NamespaceArray is below it.
xdotool mousemove 150 240 click 1
wait_until "the server page never showed the server as Running" 100 near_at_least 5FB865 130x22+348+95 20 || true
shot pages-server 1

# Address space: the section's search finds the plant's Turbidity variables and marks the match.
xdotool mousemove 150 216 click 1
sleep 0.5
xdotool mousemove 187 112 click 1
sleep 0.3
xdotool type --delay 30 "Turbidity"
wait_until "the address-space search found nothing" 50 near_at_least 6B9BFA 250x150+80+150 20 || true
shot pages-search 0.5

# The first match opens its node page: the attributes grid fills with what one Read returned
# (numbers in the value colour), then the References segment lists the node's references over
# the whole page width, the inspector gone.
xdotool mousemove 110 162 click 1
wait_until "the node page's attributes never arrived" 100 near_at_least 2AACB8 300x300+590+170 10 || true
shot pages-node 1
xdotool mousemove 485 93 click 1
wait_until "the References segment was not chosen" 50 exact_at_least 2E436E 20x10+445+85 100 || true
wait_until "the references grid does not span the page" 50 exact_at_least 1E1F22 200x100+1150+650 19000 || true
shot pages-references 1

# A fault switched in the simulator page's Faults inspector at the right: Turbidity F-201 goes
# Bad, and the explorer's Problems section gains a warning beside the one of F-202, whose sensor
# has always failed (a warning triangle is about 29 pixels of its colour).
xdotool mousemove 20 231 click 1
shot pages-problems 1
before="$(count_near E2B45C 30x320+45+60)"
# Three warnings at least (F-201, F-202, the Uncertain outlet flow), whatever was listed before.
wanted=$((before + 15 > 75 ? before + 15 : 75))
# The Simulator tab: a live start opens the first subscription's tab before it.
xdotool mousemove 650 57 click 1
sleep 1
xdotool mousemove 1412 163 click 1  # anywhere on the fault's row turns its switch
wait_until "the simulator never reported the fault switched on" 50 exact_at_least 3574F0 40x20+1068+153 20 || true
wait_until "the Problems section never listed the failed sensor" 100 near_at_least E2B45C 30x320+45+60 "$wanted" || true
shot pages-fault 0.5

close_program
finish
