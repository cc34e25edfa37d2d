# Steps the GUI tests share: an X server of their own, the program started with its folders in
# a temporary place, screenshots, keys, waits for states and the closing checks.
# Sourced by gui_test.sh and gui_e2e.sh; expects `mode` and `out` to be set.

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
golden="$here/golden"
mkdir -p "$out"
work="$(mktemp -d)"
xvfb_pid=""
peer_pid=""
pid=""
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cleanup() {
  [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true
  [ -z "$peer_pid" ] || kill -TERM "$peer_pid" 2>/dev/null || true
  [ -z "$xvfb_pid" ] || kill -TERM "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Our own X server on a display it picks itself: `xvfb-run -a` can hand two runs started
# together on one machine the same display, and then one run's keys reach the other's window.
# LUMVAR_GUI_DISPLAY=N takes display :N instead, on a machine whose displays are shared out.
start_xvfb() {
  exec 8> "$work/display"
  if [ -n "${LUMVAR_GUI_DISPLAY:-}" ]; then
    echo "$LUMVAR_GUI_DISPLAY" > "$work/display"
    Xvfb ":$LUMVAR_GUI_DISPLAY" -screen 0 1440x900x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
  else
    Xvfb -displayfd 8 -screen 0 1440x900x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
  fi
  xvfb_pid=$!
  exec 8>&-
  local display=""
  for _ in $(seq 1 100); do
    display="$(head -n 1 "$work/display")"
    [ -n "$display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$display" ]; then
    echo "FAIL: Xvfb did not start: $(cat "$work/xvfb.log")"
    exit 1
  fi
  export DISPLAY=":$display"
  export LIBGL_ALWAYS_SOFTWARE=1
  # A home of its own: nothing lands in the real one, and About shows the folder as "~/config".
  export HOME="$work"
  export OPC_LUMVAR_CONFIG_DIR="$work/config"
  export OPC_LUMVAR_READY_FILE="$work/ready"
  export OPC_LUMVAR_RECORDINGS_DIR="$work/recordings"
  unset OPC_LUMVAR_FIXTURE OPC_LUMVAR_SMOKE_MODE
  if [ "$mode" = fixture ]; then export OPC_LUMVAR_FIXTURE=1; fi
  export OPC_LUMVAR_SIM_PORT=0
}

# Starts PROGRAM and waits for its ready file and its mapped window.
start_program() {
  rm -f "$work/ready"
  "$1" > "$work/program.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 300); do
    [ -f "$work/ready" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$(cat "$work/ready" 2>/dev/null)" != "ready" ]; then
    echo "FAIL: the program never wrote its ready file: $(tail -n 5 "$work/program.log")"
    exit 1
  fi
  # Mapped, not just created: keys sent to a window that is not viewable yet are lost.
  window="$(timeout 30 xdotool search --sync --onlyvisible --limit 1 --name '^OPC Lumvar$' || true)"
  if [ -z "$window" ]; then
    echo "FAIL: the window was not shown within 30 s"
    exit 1
  fi
  timeout 10 xdotool windowfocus --sync "$window" 2>/dev/null || true
}

# Screenshot NAME [SETTLE]: compares with the golden image of that name (fixture runs only).
shot() {
  sleep "${2:-0.8}"
  import -window root "$out/$1.png"
  [ "$mode" = fixture ] || return 0
  if [ -n "${UPDATE_GOLDEN:-}" ]; then
    cp "$out/$1.png" "$golden/$1.png"
    return 0
  fi
  if [ ! -f "$golden/$1.png" ]; then
    fail "no golden image $1.png"
    return 0
  fi
  # A loaded machine can be several frames behind the keys already sent: the screen is taken
  # again until it shows the golden state, for a few seconds at most.
  local tries=0
  while ! like_golden "$1" "$out/$1.png" "$out/$1-diff.png"; do
    tries=$((tries + 1))
    [ "$tries" -lt 10 ] || break
    sleep 0.6
    import -window root "$out/$1.png"
  done
  [ "$tries" -lt 10 ] || fail "$1.png differs from the golden image in $differing pixels (see $out/$1-diff.png)"
}

# like_golden NAME PNG [DIFF]: PNG looks like the golden image NAME; sets `differing`, the pixels
# that differ beyond the fuzz (at most half a percent of the 1440 x 900 pixels may).
like_golden() {
  differing="$(compare -metric AE -fuzz 12% "$golden/$1.png" "$2" "${3:-null:}" 2>&1 >/dev/null || true)"
  differing="${differing%% *}"
  [[ "$differing" =~ ^[0-9.e+]+$ ]] && awk -v d="$differing" 'BEGIN { exit !(d <= 6480) }'
}

key() { xdotool key --clearmodifiers "$@"; sleep 0.15; }

# wait_like NAME: waits (5 s at most, no failure counted) until the screen looks like the golden
# image NAME again, e.g. once a closed dialog has gone, before the next key is sent.
wait_like() {
  for _ in $(seq 1 25); do
    import -window root "$work/like.png"
    like_golden "$1" "$work/like.png" && return 0
    sleep 0.2
  done
  return 0
}

# Opens the command palette, types QUERY and takes the first result.
palette() {
  key ctrl+k
  # A loaded machine can take several frames to open it; keys typed sooner go to the page below.
  sleep 0.35
  xdotool type --delay 30 "$1"
  sleep 0.4
  key Return
}

# Pixels of colour HEX (without #) in the screen's region WxH+X+Y.
count_colour() {
  local png="$work/probe.png"
  import -window root "$png"
  # grep reads the whole listing: a grep that stops early would break the pipe.
  convert "$png" -crop "$2" +repage txt:- | grep -ci "#$1" || true
}

# wait_colour HEX REGION WHAT [TRIES]: waits (0.2 s a try) until the colour shows there; a
# failure is counted, and the script goes on.
wait_colour() {
  local count
  for _ in $(seq 1 "${4:-100}"); do
    sleep 0.2
    count="$(count_colour "$1" "$2")"
    [ "${count:-0}" -gt 0 ] && return 0
  done
  # Without a message the caller decides: the wait only answers.
  [ -n "$3" ] || return 1
  fail "$3"
}

# wait_file PATTERN WHAT [TRIES]: waits (0.2 s a try) until a file matches the glob.
wait_file() {
  for _ in $(seq 1 "${3:-100}"); do
    compgen -G "$1" > /dev/null && return 0
    sleep 0.2
  done
  fail "$2"
}

# Asks the window to close and checks that the program ends with status 0.
close_program() {
  kill -TERM "$pid"
  local status=0
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    fail "the program did not end within 10 s of the close request"
  fi
  wait "$pid" || status=$?
  pid=""
  [ "$status" -eq 0 ] && return 0
  fail "exit status $status"
  # A sanitizer's report is the log's end; what the program said goes with the work folder.
  echo "the program said:"
  tail -n 60 "$work/program.log" | sed 's/^/    /'
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "0 passed, $failures failed"
    exit 1
  fi
  echo "gui: 1 passed, 0 failed"
}

# A stand-in for the desktop's file dialog, for scripts that export or open files: no portal
# (no session bus to find one on), and a zenity first on the PATH that answers with the path
# answer_dialog left (a cancel when there is none) and notes each request in $work/dialog-asked.
stand_in_file_dialog() {
  mkdir -p "$work/bin" "$work/run"
  chmod 700 "$work/run"
  cat > "$work/bin/zenity" <<SH
#!/bin/sh
printf '%s\n' "\$*" >> "$work/dialog-asked"
[ -f "$work/dialog-answer" ] || exit 1
cat "$work/dialog-answer"
rm -f "$work/dialog-answer"
SH
  chmod +x "$work/bin/zenity"
  export PATH="$work/bin:$PATH"
  unset DBUS_SESSION_BUS_ADDRESS
  export XDG_RUNTIME_DIR="$work/run"
}
# The path the next file dialog answers with.
answer_dialog() { printf '%s\n' "$1" > "$work/dialog-answer"; }

# A free TCP port on 127.0.0.1, below the range the kernel hands to connections (a port of that
# range that was free a moment ago may belong to another test's connection by the time it listens).
free_port() {
  python3 - <<'PY'
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(200):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", random.randrange(20000, low) if low > 21000 else 0))
    except OSError:
        s.close()
        continue
    print(s.getsockname()[1])
    s.close()
    break
PY
}
# The bench simulator on a free port of its own: sets `port` and `url` (its endpoint).
bench_on_free_port() {
  port="$(free_port)"
  url="opc.tcp://127.0.0.1:$port/opc-lumvar"
  export OPC_LUMVAR_SIM_PORT="$port"
}

# sim_value URL TAG: the value node-opcua reads for a plant variable of the bench simulator.
sim_value() {
  timeout 60 node "$here/sim_check.js" "$1" "$2" 2>/dev/null |
    sed -n 's/^RESULT //p' | python3 -c 'import json, sys; print(json.load(sys.stdin)["values"][sys.argv[1]])' "$2" 2>/dev/null || true
}

# count_near HEX REGION: pixels near colour HEX (anti-aliased text and icons too) in the screen's
# region WxH+X+Y.
count_near() {
  local png="$work/probe.png"
  import -window root "$png"
  convert "$png" -crop "$2" +repage -alpha off -fuzz 14% -fill '#FFFFFF' -opaque "#$1" \
    -fill '#000000' +opaque '#FFFFFF' -format '%[fx:int(mean*w*h+0.5)]' info:
}
near_at_least() { [ "$(count_near "$1" "$2")" -ge "$3" ]; }

# wait_until WHAT TRIES COMMAND...: runs COMMAND every 0.2 s until it succeeds; a failure is
# counted after TRIES tries, and the script goes on.
wait_until() {
  local what="$1" tries="$2"
  shift 2
  for _ in $(seq 1 "$tries"); do
    "$@" && return 0
    sleep 0.2
  done
  fail "$what"
  return 1
}

# The steps the end-to-end scripts share: colours found on the screen, and actions repeated until
# the state they bring shows (a click or key lost under load is done again).
# where HEX REGION: "x y" of the top left corner of the box around that colour in the region
# (screen coordinates; anti-aliased text counts), nothing when the colour is not there.
where() {
  local png="$work/probe.png" w h x y at
  import -window root "$png"
  IFS='x+' read -r w h x y <<< "$2"
  at="$(convert "$png" -crop "$2" +repage -fuzz 12% -fill black +opaque "#$1" -fill white -opaque "#$1" -trim \
          -format '%X %Y %w' info: 2>/dev/null || true)"
  # A region without the colour trims to nothing, with the offsets -1 -1.
  [[ "$at" =~ ^\+([0-9]+)\ \+([0-9]+)\ ([0-9]+)$ ]] || return 0
  echo "$((BASH_REMATCH[1] + x)) $((BASH_REMATCH[2] + y))"
}
# click_colour HEX REGION DX DY: clicks DX DY from the top left corner of that colour in the
# region, for a button found by its colour; nothing when the colour is not there.
click_colour() {
  local at
  at="$(where "$1" "$2")"
  [ -z "$at" ] || xdotool mousemove $((${at% *} + $3)) $((${at#* } + $4)) click 1
}
# inked REGION: something is drawn there (more than a few colours), such as a grid row's glyph.
inked() {
  local n
  n="$(import -window root -crop "$1" +repage -format %c histogram:info:- 2>/dev/null | wc -l)"
  [ "$n" -gt 4 ]
}
hides_ink() { ! inked "$1"; }
alive() { kill -0 "$pid" 2>/dev/null || { fail "the program ended: $(tail -n 3 "$work/program.log")"; finish; }; }

# try WHAT TRIES ACTION CHECK...: does ACTION, then waits for CHECK (TRY_WAIT tries of 0.2 s,
# 15); a click or key the window lost is done again, up to TRIES times.
try() {
  local what="$1" tries="$2" action="$3"
  shift 3
  for _ in $(seq 1 "$tries"); do
    $action
    for _ in $(seq 1 "${TRY_WAIT:-15}"); do
      "$@" && return 0
      sleep 0.2
    done
  done
  fail "$what"
  return 1
}

# ink_width REGION: the width of what is drawn in the region over its background (the colour of
# its top left corner), 0 when nothing is; a glyph drawn after a text makes the text's ink wider.
ink_width() {
  local png="$work/probe.png" w
  import -window root "$png"
  w="$(convert "$png" -crop "$1" +repage -fuzz 6% -trim -format '%w %@' info: 2>/dev/null || true)"
  # A region with nothing on it trims to one pixel, its geometry 0x0.
  [[ "$w" == *" 0x0"* || -z "$w" ]] && { echo 0; return; }
  echo "${w%% *}"
}

# Presses and colour probes of the end-to-end scripts that drive dialogs and prompts.
# press_at BUTTON X Y: a press the program sees: ImGui reads the button once per frame, so it is
# held across frames.
press_at() {
  xdotool mousemove "$2" "$3"
  sleep 0.2
  xdotool mousedown "$1"
  sleep 0.25
  xdotool mouseup "$1"
  sleep 0.2
}
click() { press_at 1 "$@"; }
right_click() { press_at 3 "$@"; }
# fill X Y TEXT: types TEXT into the field at X Y, replacing what it holds.
fill() {
  click "$1" "$2"
  key ctrl+a
  sleep 0.2
  key BackSpace
  xdotool type --delay 25 "$3"
  sleep 0.2
}
# shows HEX REGION [FUZZ] [PIXELS]: more than PIXELS (12) pixels within FUZZ percent (6) of the
# colour in the region WxH+X+Y; text needs a wider fuzz for its antialiased edges.
shows() {
  local png="$work/probe.png" n
  import -window root "$png"
  n="$(convert "$png" -crop "$2" +repage -fuzz "${3:-6}%" -fill '#FF00FF' -opaque "#$1" txt:- | grep -ci '#FF00FF' || true)"
  [ "${n:-0}" -gt "${4:-12}" ]
}
hides() { ! shows "$@"; }
# locate HEX REGION: "X Y", the centre of the pixels of that colour in the region (for buttons
# whose place depends on what is above them); nothing when there are none.
locate() {
  local png="$work/probe.png"
  import -window root "$png"
  convert "$png" -crop "$2" +repage -fuzz 15% -fill '#FF00FF' -opaque "#$1" txt:- |
    awk -F'[,: ]+' -v at="${2#*+}" '
      BEGIN { split(at, o, "+") }
      tolower($0) ~ /#ff00ff/ { sx += $1; sy += $2; n++ }
      END { if (n > 12) printf "%d %d\n", o[1] + sx / n, o[2] + sy / n }'
}
# must COMMAND...: the script cannot go on without this state: the run ends here with what it has,
# the screen kept as $stop_shot.
must() { "$@" || { shot "${stop_shot:-failed}" 0.2; close_program; finish; }; }

# ---- the end-to-end scripts against the bench simulator ----------------------------------------
# They set `url` (the simulator's endpoint) and ALARM_CHECK_PKI, and the theme's colours (dark)
# below; `shot` names its screenshots after `shots`.
accent=3574F0 accent_tint=25324A selection=2E436E success=5FB865 danger=E5675F

# conditions [USER PASSWORD NODE COMMENT]: the retained conditions at the simulator as a second
# client (node-opcua) reads them (one JSON object); with a user, it comments on NODE first as
# that user.
conditions() {
  timeout 60 node "$here/alarm_check.js" "$url" "$@" 2>/dev/null |
    sed -n 's/^RESULT //p' | python3 -c 'import json, sys; print(json.dumps(json.load(sys.stdin)))' 2>/dev/null || echo "{}"
}
# retained_count: how many conditions the simulator retains.
retained_count() { conditions | python3 -c 'import json, sys; print(len(json.load(sys.stdin).get("conditions", [])))'; }

# own_connection NAME: a connection of the user's own made through the New connection dialog:
# the simulator's endpoint typed, its strongest endpoint (Basic256Sha256 SignAndEncrypt), user
# "operator", saved and connected, its certificate trusted permanently in the review. Its
# explorer row is the first under the bench's tree, its status dot at 302 408.
# With "live" as a second word the connection is marked a live plant on the Safety tab.
own_connection() {
  key ctrl+n
  must wait_until "the connection dialog did not open" 50 shows "$accent" 80x16+1000+735
  xdotool type --delay 25 "$1"
  if [ "${2:-}" = live ]; then
    click 392 307  # Safety
    must wait_until "the Safety tab did not open" 25 shows "$selection" 150x10+345+302
    click 563 233  # Live plant
    must wait_until "the connection was not marked a live plant" 25 shows "$accent" 24x12+550+227
  fi
  click 395 239  # Endpoint
  must wait_until "the Endpoint tab did not open" 25 shows "$selection" 150x10+345+234
  fill 757 229 "$url"
  click 1031 228  # Get endpoints: the strongest, Basic256Sha256 SignAndEncrypt, comes first
  must wait_until "the endpoints never came" 100 shows "$accent_tint" 500x20+560+392
  shot "$shots-dialog-endpoints" 0.3
  click 392 273  # Identity
  must wait_until "the Identity tab did not open" 25 shows "$selection" 150x10+345+268
  click 668 270  # user name login
  must wait_until "the user name login was not chosen" 25 shows "$accent_tint" 450x16+560+262 6 2000
  fill 678 394 "operator"
  fill 954 394 "brimwelk"
  click 1039 741  # Save and connect
  review_shown() { shows "$danger" 30x300+420+100 15; }
  must wait_until "Save and connect did not meet the trust review" 150 review_shown
  local row x y
  row="$(locate "$danger" 70x400+705+450 | cut -d' ' -f2)"
  click 499 "${row:-687}"  # Trust permanently
  must wait_until "the trust was not taken" 50 hides "$danger" 70x400+705+450 15
  read -r x y <<< "$(locate "$accent" 36x400+437+450)"
  click "${x:-456}" "${y:-715}"  # Close
  must wait_until "$1 never showed as connected" 150 own_connected
  shot "$shots-dialog-connected" 0.3
}
# The row's status dot; a live plant's shield beside it moves it left.
own_connected() { shows "$success" 48x24+266+396 10; }

# Recordings, read back: the program records a session's service calls into trace.pcapng (each
# packet one chunk behind the 24-byte record header); as TCP segments on port 4840 tshark reads
# the chunks as OPC UA.
# as_opcua_capture TRACE OUT: writes that capture to OUT.
as_opcua_capture() {
  python3 "$here/chunks_to_tcp.py" "$1" > "$work/chunks.txt" &&
    text2pcap -q -D -T 50000,4840 "$work/chunks.txt" "$2" > /dev/null 2>&1
}
# newest_recording: the folder of the recording started last.
newest_recording() { { ls -td "$work/recordings"/*/ 2>/dev/null || true; } | head -n 1; }
# record NAME: starts recording the session of the connection NAME from the palette.
record() {
  local before
  before="$(newest_recording)"
  palette "record $1"
  wait_until "the recording of $1 did not start" 50 new_recording "$before"
}
new_recording() { [ -n "$(newest_recording)" ] && [ "$(newest_recording)" != "$1" ]; }
# stop_recording: stops it from the palette and waits for its manifest.
stop_recording() {
  palette "stop recording"
  wait_file "$(newest_recording)recording.json" "the recording was not stopped" 50
}
# recorded_calls FOLDER: the method calls answered in that recording, one "METHOD STATUS" a line
# in the order answered: the method's numeric NodeId (9111 Acknowledge, 9113 Confirm, 3875
# ConditionRefresh) and the call's StatusCode (0x00000000 Good, 0x809a0000 BadEventIdUnknown).
recorded_calls() {
  as_opcua_capture "$1/trace.pcapng" "$work/calls.pcap" || return 0
  tshark -n -r "$work/calls.pcap" -Y 'opcua.servicenodeid.numeric == 712 || opcua.servicenodeid.numeric == 715' \
    -T fields -e opcua.servicenodeid.numeric -e opcua.RequestHandle -e opcua.nodeid.numeric -e opcua.StatusCode \
    2>/dev/null | awk -F'\t' '
      $1 == 712 { n = split($3, ids, ","); method[$2] = ids[n] }
      $1 == 715 && ($2 in method) { split($4, s, ","); print method[$2], s[1] }'
}

# ---- the end-to-end scripts against a saved connection of the user's own -----------------------
# saved_connection NAME URL: the workspace's one saved connection (site Plant, no security,
# anonymous). Its row in the explorer lies under the bench's eight rows, at y `own_row`.
own_row=408
saved_connection() {
  mkdir -p "$work/config"
  cat > "$work/config/workspace.json" <<JSON
{"profiles": [{"id": "own", "name": "$1", "site": "Plant", "url": "$2", "policy": "None",
               "mode": "None", "login": {"kind": "Anonymous"}}]}
JSON
}
# start_beside_bench PROGRAM: the program started, the bench simulator shown connected.
start_beside_bench() {
  start_program "$1"
  key shift  # the first key event of a fresh X server is lost
  must wait_until "the bench simulator never showed as connected" 100 shows 8B6FE0 30x14+250+161 6 3
}
# The saved connection's status dot right of its name, and its menu's first entry: Connect, or
# Disconnect while it is connected.
saved_connected() { shows "$success" 40x24+265+$((own_row - 12)) 10; }
saved_disconnected() { ! saved_connected; }
saved_menu_first() {
  right_click 150 "$own_row"
  sleep 0.5
  click 200 $((own_row + 40))
}

# plant_peer PEER ARGS...: the project's own plant servers (lumvar_plant_peer), told what to do
# through their standard input; sets `wide_url` and `plant_url` (its alarms server's endpoint).
plant_peer() {
  mkfifo "$work/peer.in"
  "$@" < "$work/peer.in" > "$work/peer.out" 2>&1 &
  peer_pid=$!
  exec 9> "$work/peer.in"  # the peer stops when this end closes
  plant_url=""
  for _ in $(seq 1 300); do
    plant_url="$(sed -n 's/^LISTENING \(.*\) alarms$/\1/p' "$work/peer.out")"
    [ -n "$plant_url" ] && break
    sleep 0.1
  done
  wide_url="$(sed -n 's/^LISTENING \(.*\) wide$/\1/p' "$work/peer.out")"
  if [ -z "$plant_url" ] || [ -z "$wide_url" ]; then
    echo "FAIL: the plant servers did not start: $(cat "$work/peer.out")"
    exit 1
  fi
}
# peer_says LINE ANSWER: tells the plant servers LINE and waits for a new line starting ANSWER.
peer_says() {
  local before
  before="$(grep -c "^$2" "$work/peer.out" || true)"
  echo "$1" >&9
  for _ in $(seq 1 50); do
    [ "$(grep -c "^$2" "$work/peer.out" || true)" -gt "$before" ] && return 0
    sleep 0.1
  done
  fail "the plant servers did not take \"$1\""
}
