#!/bin/bash
# The simulated card, started by ./card run inside the card root: the
# stand-ins of the platform (the hardware model first, then the codec
# processor and the streaming service flowhost), then the firmware, in the
# foreground. Like the card's service manager it starts flowhost and the
# codec processor again when they end (after a pause that grows while they
# keep ending soon after their start). Ctrl-C, SIGTERM or SIGHUP stops
# everything started here, the firmware first (it still talks to the model
# while it stops); the firmware or the hardware model ending by itself stops
# the rest too, and its exit status or signal is printed and returned. One
# card at a time per card file system, and none whose bridged ports another
# program holds. The card has a network namespace of its own (see
# card_network_enter below).
#
# QRD_ROOT, when set, is the card's file system (tests run a card in a
# temporary one); QRD_BINARY_DIR the build tree (default build/).
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${QRD_BINARY_DIR:-$top/build}/bin
root=${QRD_ROOT:-}
names=()
pids=()
stopping=0
status=0

# The simulated card shares its machine: no thread of its programs (the
# firmware's, the streaming library's, the codec's) takes SCHED_FIFO, so
# that a busy real-time loop cannot starve the machine. The card itself
# leaves this unset.
export QRD_NO_SCHED_FIFO=1

# "killed by signal SEGV" / "exit status 3" of a wait status.
describe() {
  if [ "$1" -gt 128 ]; then echo "killed by signal $(kill -l $(($1 - 128)) 2>/dev/null || echo $(($1 - 128)))"
  else echo "exit status $1"; fi
}

# What stopping each program waits for, as the stop says it.
stop_wait() {
  case "$1" in
    qrd6294-firmware) echo "its services end and it writes a pending settings change" ;;
    flowhost) echo "it removes its relays, waits for their RTSP teardowns and ends its streaming thread" ;;
    codec-processor) echo "its streams and its pcode link end" ;;
    hwmodel) echo "it saves its state" ;;
    *) echo "it ends" ;;
  esac
}

# Stops what is still running, newest first (the firmware before the model),
# each with its stop signal and then, after 30 s, for good.
stop_all() {
  trap '' INT TERM HUP # a second Ctrl-C does not cut the orderly stop short
  stopping=1
  echo "card: stopping"
  local i n
  ((${#restart_timers[@]})) && kill "${!restart_timers[@]}" 2>/dev/null
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    [ "${pids[i]}" != - ] || continue # ended, waiting to be started again
    kill -0 "${pids[i]}" 2>/dev/null || continue
    echo "card: stopping ${names[i]}: $(stop_wait "${names[i]}") (at most 30 s)"
    kill -INT "${pids[i]}" 2>/dev/null
    for ((n = 0; n < 300; n++)); do
      kill -0 "${pids[i]}" 2>/dev/null || break
      nap 0.1
    done
    if kill -0 "${pids[i]}" 2>/dev/null; then
      echo "card: ${names[i]} did not stop within 30 s; killed"
      kill -KILL "${pids[i]}" 2>/dev/null
    fi
    wait "${pids[i]}" 2>/dev/null
  done
  if ((${#bridge_pids[@]})); then
    kill -TERM "${bridge_pids[@]}" 2>/dev/null
    wait "${bridge_pids[@]}" 2>/dev/null
  fi
  echo "card: stopped"
  exit "$status"
}
trap stop_all INT TERM HUP

# The time before each line of a program's output (the firmware's own lines
# carry none), to the millisecond; with a file, each line goes there too.
stamp() {
  local line now fraction log=
  [ $# -gt 0 ] && exec {log}>>"$1"
  while IFS= read -r line; do
    now=$EPOCHREALTIME
    fraction=${now#*.}
    printf -v line '%(%H:%M:%S)T.%s %s' "${now%.*}" "${fraction:0:3}" "$line"
    printf '%s\n' "$line"
    [ -z "$log" ] || printf '%s\n' "$line" >&"$log"
  done
}

# Starts one program in a session of its own, so that Ctrl-C on the terminal
# reaches this script only and the stop keeps its order. With `-t` its
# output lines are time-stamped; with `-l FILE` too, and kept in FILE.
start() {
  local stamped=0 log=()
  [ "$1" = -t ] && { stamped=1; shift; }
  [ "$1" = -l ] && { stamped=1 log=("$2"); shift 2; }
  local name=$1
  shift
  if ((stamped)); then setsid "$@" > >(stamp "${log[@]}") 2>&1 &
  else setsid "$@" & fi
  names+=("$name")
  pids+=($!)
  started_at[$name]=$SECONDS
}

# ---- Supervision ----
# flowhost and the codec processor are services of the card's service
# manager: one that ends is reported with its status and started again by
# its start function (restart_with[name]) after a pause of 1 s, doubled each
# time it ends within SUPERVISION_STABLE_S of its start, up to
# SUPERVISION_MAX_PAUSE_S, so that one that fails at once on every start
# never runs in a tight loop. The pause is a sleep process whose end the main
# loop waits for, like the programs'.
SUPERVISION_STABLE_S=30
SUPERVISION_MAX_PAUSE_S=60
declare -A restart_with=() pause=() quick_ends=() started_at=()
declare -A restart_timers=() # sleep pid -> program name

# The program `name` ended with wait status `rc`: report it and start it
# again after its pause.
service_ended() {
  local name=$1 rc=$2 ran
  ran=$((SECONDS - ${started_at[$name]:-$SECONDS}))
  if ((ran < SUPERVISION_STABLE_S)); then
    quick_ends[$name]=$((${quick_ends[$name]:-0} + 1))
    if ((quick_ends[$name] > 1)); then
      pause[$name]=$((${pause[$name]:-1} * 2))
      ((pause[$name] > SUPERVISION_MAX_PAUSE_S)) && pause[$name]=$SUPERVISION_MAX_PAUSE_S
    fi
  else
    quick_ends[$name]=1
    pause[$name]=1
  fi
  : "${pause[$name]:=1}"
  local repeated=""
  ((quick_ends[$name] > 1)) && repeated=", ${quick_ends[$name]} times in a row within ${SUPERVISION_STABLE_S} s of its start"
  echo "card: $name ended by itself ($(describe "$rc")$repeated); starting it again in ${pause[$name]} s"
  local i
  for i in "${!names[@]}"; do
    [ "${names[i]}" = "$name" ] && pids[i]=-
  done
  sleep "${pause[$name]}" &
  restart_timers[$!]=$name
}

# Starts the program `name` again, in its place in the list (the stop order).
service_restart() {
  local name=$1 i pid
  "${restart_with[$name]}"
  pid=${pids[-1]}
  unset 'names[-1]' 'pids[-1]'
  for i in "${!names[@]}"; do
    [ "${names[i]}" = "$name" ] && pids[i]=$pid
  done
  echo "card: $name started again"
}

# ---- The card's network namespace ----
# The simulated card (hardware model, flowhost and firmware; the codec has a
# network of its own inside it, below) runs in a network namespace of its own: its interface "wan" is one end of a veth pair whose
# other end, "wan-peer", stands for the network the card is plugged into
# (it carries the gateway's address; "hwmodel-ctl link down|up" pulls and
# replugs it). The card's TCP services 5100 (frame link), 5113 (pcode link),
# 8888 (flowhost's HTTP), 8989 (register debug) and 9009 (codec status) are
# bridged, once they listen, to the namespace ./card run started in, on the
# address they listen on (127.0.0.1, or 0.0.0.0 for 5113, 9009 and whatever
# QRD_DEBUG_LISTEN opens), through Unix sockets in $root/var/run/card-net,
# so that the frame console and the other tools reach them as before; the
# pcode link's bridge enters the card from the codec's network, as a second
# codec would. In TS mode the datagrams of the main and the proxy stream
# (UDP/TS or RTP/TS to streamhqip:streamhqport and streamlqip:streamlqport)
# are copied out to 127.0.0.1 on the same ports, so that a player outside can
# show them. A multicast stream is taken where it leaves the card, on
# "wan-peer", so that a pulled link stops it as it stops it for the network;
# a unicast one (an address of the card's own network namespace) inside the
# card. Nothing changes the interfaces or routes of the namespace ./card run
# started in.
CARD_NET_PORTS="5100 5113 8888 8989 9009"
# What each bridged port is, and the address its program listens on inside
# and so its bridge outside ("debug": QRD_DEBUG_LISTEN's, sim/card-ports-free.py).
declare -A PORT_WHAT=([5100]="frame link" [5113]="pcode link" [8888]="flowhost's HTTP" [8989]="register debug"
                      [9009]="codec status" [554]="RTSP") PORT_ADDRESS=([5100]=debug [5113]=0.0.0.0
                      [8888]=127.0.0.1 [8989]=debug [9009]=0.0.0.0 [554]=0.0.0.0)

# The waits for a socket or a listener poll many times a second while the
# card starts; a process per poll (a sleep, an ss) cost more than the card
# itself. nap waits on a pipe that nobody writes to; tcp_listening reads the
# kernel's socket table. The pipe is not for the programs a shell then
# starts: nap_end closes it.
nap() {
  [ -n "${nap_fd:-}" ] || exec {nap_fd}<> <(:)
  read -r -t "$1" -u "$nap_fd" _ || :
}
nap_end() {
  [ -z "${nap_fd:-}" ] || exec {nap_fd}<&-
  nap_fd=
}
tcp_listening() {
  local port table local_address state
  printf -v port '%04X' "$1"
  for table in /proc/net/tcp /proc/net/tcp6; do
    while read -r _ local_address _ state _; do
      [ "$state" = 0A ] && [ "${local_address##*:}" = "$port" ] && return 0
    done < "$table"
  done
  return 1
}
# flowhost's mode: ts (the factory's) or es (QRD_FLOWHOST_MODE=es). In ES
# mode flowhost serves the relayed streams itself from its RTSP server on
# 554 (the port the firmware gives it), bridged out to 127.0.0.1:6970: play
# them over TCP, e.g. ffplay -rtsp_transport tcp rtsp://127.0.0.1:6970/hiProxy
# (the bridge refuses a SETUP for RTP over UDP, which could not leave the
# card's network namespace, with 461 naming TCP).
FLOWHOST_MODE=${QRD_FLOWHOST_MODE:-ts}
ES_RTSP_OUTER_PORT=6970
[ "$FLOWHOST_MODE" = es ] && CARD_NET_PORTS="$CARD_NET_PORTS 554"
card_net=$root/var/run/card-net
bridge_pids=()
outer_port() { if [ "$1" = 554 ]; then echo "$ES_RTSP_OUTER_PORT"; else echo "$1"; fi; }

# Outside: the outer ends of the bridges, then this script again inside a
# new network namespace (in a session of its own, like the card's programs);
# returns only inside it. The stop signals reach the inside as SIGTERM.
card_network_enter() {
  [ "${QRD_CARD_NETNS:-}" = 1 ] && return 0
  rm -rf "$card_net"
  mkdir -p "$card_net"
  # How the card was started, for the frame console's status: its mode
  # whether flowhost answers or not.
  echo "$FLOWHOST_MODE" > "$card_net/flowhost-mode"
  local port card rc outer ended reason
  local -A bridge_port=() # pid of a TCP bridge's outer end -> the card's port
  for port in $CARD_NET_PORTS; do
    outer=$(outer_port "$port")
    setsid bash -c "$(declare -f nap nap_end)"'
      until [ -S "$1/$2" ]; do nap 0.05; done
      nap_end
      # Where the port plays from this side, for the frame console.
      outside=$(cat "$1/$2.address")
      [ "$outside" = 0.0.0.0 ] && outside=127.0.0.1
      echo "$outside:$3" > "$1/$2.outer"
      if [ "$2" = 554 ]; then
        # RTSP: only RTP over TCP crosses the bridge; a SETUP for UDP is
        # refused, naming TCP (sim/rtsp-bridge.py).
        exec python3 "$4/sim/rtsp-bridge.py" --listen "$(cat "$1/$2.address"):$3" --unix "$1/$2" \
          2>>"$1/outer-$2.log"
      fi
      exec socat TCP-LISTEN:"$3",bind="$(cat "$1/$2.address")",reuseaddr,fork UNIX-CONNECT:"$1/$2" \
        2>>"$1/outer-$2.log"' bridge "$card_net" "$port" "$outer" "$top" &
    bridge_pids+=($!)
    bridge_port[$!]=$port
  done
  # The stream ports are known from the boot loader's environment. The
  # frame console's status reads where each stream is copied from and where
  # it plays on this side ($stream-stream.out), and the time of its last
  # datagram ($stream-stream.sent, sim/stream-out.py).
  if [ "$FLOWHOST_MODE" != es ]; then
    local stream address
    for stream in main proxy; do
      read -r address port < <(stream_destination "$stream")
      [ -n "$port" ] || continue
      echo "$address:$port 127.0.0.1:$port" > "$card_net/$stream-stream.out"
      setsid python3 "$top/sim/stream-out.py" "$card_net/$stream-stream" "$port" "$card_net/$stream-stream.sent" \
        2>>"$card_net/outer-$stream-stream.log" &
      bridge_pids+=($!)
    done
  fi
  QRD_CARD_NETNS=1 setsid unshare --net -- bash "$0" "$@" &
  card=$!
  trap 'kill -TERM "$card" 2>/dev/null' INT TERM HUP
  rc=0 reason=
  while kill -0 "$card" 2>/dev/null; do
    ended=
    wait -n -p ended "$card" "${!bridge_port[@]}"
    rc=$?
    [ -n "${ended:-}" ] && [ "$ended" != "$card" ] || continue
    # A bridge that cannot listen (its port taken since the check above)
    # leaves a card that the tools outside cannot reach, or reach another
    # program in its place: the card stops.
    port=${bridge_port[$ended]}
    unset "bridge_port[$ended]"
    outer=$(outer_port "$port")
    if grep -q "Address already in use" "$card_net/outer-$port.log" 2>/dev/null; then
      reason="port $outer (${PORT_WHAT[$port]}) on $(cat "$card_net/$port.address" 2>/dev/null) is taken by another program"
    else
      reason="the bridge of port $outer (${PORT_WHAT[$port]}) ended ($(describe "$rc"): $(tail -n 1 "$card_net/outer-$port.log" 2>/dev/null))"
    fi
    echo "card: $reason; stopping the card" >&2
    kill -TERM "$card" 2>/dev/null
  done
  kill -TERM "${bridge_pids[@]}" 2>/dev/null
  wait "${bridge_pids[@]}" 2>/dev/null
  if [ -n "$reason" ]; then
    echo "card: $reason" >&2
    exit 1
  fi
  exit "$rc"
}

# Inside: loopback, the veth pair with the addresses the card's boot scripts
# would give "wan" (the boot loader's environment), and the inner ends of the
# bridges, each opened once the firmware listens on its port.
card_network_inside() {
  local env ip mask gw prefix port bind
  ip link set lo up
  ip link add wan type veth peer name wan-peer || return 1
  env=$(fw_printenv -c "$root/etc/fw_env.config" 2>/dev/null)
  ip=$(sed -n 's/^ipaddr=//p' <<<"$env")
  mask=$(sed -n 's/^netmask=//p' <<<"$env")
  gw=$(sed -n 's/^gatewayip=//p' <<<"$env")
  prefix=$(awk -F. '{ n = 0; for (i = 1; i <= 4; i++) for (b = 128; b >= 1; b /= 2) if ($i >= b) { $i -= b; n++ } print n }' <<<"${mask:-255.255.255.0}")
  [ -n "$gw" ] && ip addr add "$gw/$prefix" dev wan-peer
  [ -n "$ip" ] && ip addr add "$ip/$prefix" dev wan
  ip link set wan-peer up
  ip link set wan up
  [ -n "$gw" ] && ip route add default via "$gw" dev wan 2>/dev/null
  for port in $CARD_NET_PORTS; do
    # The pcode link's bridge connects from the codec's network (below).
    target=127.0.0.1:$port enter=
    [ "$port" = 5113 ] && target=$CODEC_HOST_ADDRESS:$port,bind=$CODEC_ADDRESS enter=codec
    setsid bash -c "$(declare -f nap nap_end tcp_listening)"'
      until tcp_listening "$2"; do nap 0.05; done
      listener=$(ss -Hltn "sport = :$2")
      address=$(awk "{ print \$4; exit }" <<<"$listener")
      echo "${address%:*}" > "$1/$2.address"
      netns=()
      if [ -n "$4" ]; then
        until [ -f "$1/codec.pid" ]; do nap 0.05; done
        netns=(nsenter --net=/proc/$(cat "$1/codec.pid")/ns/net)
      fi
      nap_end
      exec "${netns[@]}" socat UNIX-LISTEN:"$1/$2",fork,unlink-early TCP:"$3" 2>>"$1/inner-$2.log"' \
      bridge "$card_net" "$port" "$target" "$enter" &
    bridge_pids+=($!)
  done
  echo "card: network namespace of its own; wan ${ip:-without address}, its peer wan-peer ${gw:-without address}"
}

# ---- The codec processor's network ----
# The codec is a processor of its own on the card's internal network: a
# network namespace whose interface "hostnet" carries the codec's address
# 127.0.0.2 (the host name "codec"), one end of a veth pair whose other end,
# the card's "codecnet", carries the host's side 127.0.1.1. Loopback keeps
# 127.0.0.1 alone on both sides and 127/8 is routed over the pair
# (route_localnet), so that the host reaches the codec's RTSP server and ping
# over the pair, and the codec's RTSP port 554 leaves the host's own free
# for flowhost.
CODEC_ADDRESS=127.0.0.2
CODEC_HOST_ADDRESS=127.0.1.1

# Inside the card: the loopback and the host's end, once the codec's network
# exists (its first process is $1).
codec_network_host_side() {
  local own
  own=$(readlink /proc/self/ns/net)
  for _ in $(seq 200); do [ "$(readlink "/proc/$1/ns/net")" != "$own" ] && break; sleep 0.05; done
  ip addr del 127.0.0.1/8 dev lo 2>/dev/null
  ip addr replace 127.0.0.1/32 dev lo
  sysctl -qw net.ipv4.conf.all.route_localnet=1 || return 1
  ip link add codecnet type veth peer name hostnet netns "/proc/$1/ns/net" || return 1
  ip addr add "$CODEC_HOST_ADDRESS" peer "$CODEC_ADDRESS" dev codecnet
  sysctl -qw net.ipv4.conf.codecnet.route_localnet=1
  ip link set codecnet up
}

# Inside the codec's network namespace: its loopback and its end of the
# pair.
codec_network_codec_side() {
  ip link set lo up
  ip addr del 127.0.0.1/8 dev lo 2>/dev/null
  ip addr replace 127.0.0.1/32 dev lo
  sysctl -qw net.ipv4.conf.all.route_localnet=1
  for _ in $(seq 200); do ip link show hostnet >/dev/null 2>&1 && break; sleep 0.05; done
  ip addr add "$CODEC_ADDRESS" peer "$CODEC_HOST_ADDRESS" dev hostnet || return 1
  sysctl -qw net.ipv4.conf.hostnet.route_localnet=1
  ip link set hostnet up
}

# The codec's network namespace lives as long as the card, held by a process
# that only sleeps: the codec processor, started again after it ended,
# enters the same network, and the pcode link's bridge stays valid.
codec_network() {
  setsid unshare --net -- bash -c "$(declare -f codec_network_codec_side)
    CODEC_ADDRESS=$CODEC_ADDRESS CODEC_HOST_ADDRESS=$CODEC_HOST_ADDRESS
    codec_network_codec_side || exit 1
    exec sleep infinity" &
  codec_net_holder=$!
  bridge_pids+=($codec_net_holder)
  echo "$codec_net_holder" > "$card_net/codec.pid"
  codec_network_host_side "$codec_net_holder"
}

# Where a stream goes: "ADDRESS PORT" from the boot loader's environment
# (stream main: streamhqip, streamhqport; proxy: streamlqip, streamlqport).
stream_destination() {
  local env key
  [ "$1" = main ] && key=hq || key=lq
  env=$(fw_printenv -c "$root/etc/fw_env.config" 2>/dev/null)
  echo "$(sed -n "s/^stream${key}ip=//p" <<<"$env") $(sed -n "s/^stream${key}port=//p" <<<"$env")"
}

# The datagrams of a stream (main or proxy), as the network receives them,
# handed to the outer bridge, which sends them to 127.0.0.1 on the same port.
stream_bridge() {
  local stream=$1 address port options=
  read -r address port < <(stream_destination "$stream")
  [ -n "$address" ] && [ -n "$port" ] || return 0
  if [ "${address%%.*}" -ge 224 ] 2>/dev/null && [ "${address%%.*}" -le 239 ]; then
    # Joined where the card's network is, and only what crossed the link:
    # the copy the kernel loops back inside the card is not taken. The
    # datagrams come from the card's own address, local here too.
    sysctl -qw net.ipv4.conf.wan-peer.accept_local=1 net.ipv4.conf.wan-peer.rp_filter=0
    options=,ip-add-membership=$address:wan-peer,so-bindtodevice=wan-peer
  fi
  # A receive buffer of 4 MB (about 16 s of the main stream): the copy out
  # goes through two socats, and a machine that keeps either from running
  # for a moment must not cost the stream datagrams the card did send.
  setsid socat -u UDP4-RECV:"$port",reuseaddr,rcvbuf=4194304$options UNIX-SENDTO:"$card_net/$stream-stream" \
    2>>"$card_net/inner-$stream-stream.log" &
  bridge_pids+=($!)
  echo "card: the $stream stream goes to $address:$port (UDP/TS, or RTP/TS when the stream settings choose RTP);"
  echo "card:     turn it on with   ./card exec frame-console -e 'stream $stream on'   (off: 'stream $stream off')"
  echo "card:     and play it with  ffplay udp://127.0.0.1:$port   (RTP/TS: ffplay rtp://127.0.0.1:$port)"
}

# The codec's video: plain (the factory's stand-in: no B-frames) or bframes
# (QRD_CODEC_VIDEO=bframes: libx264's B-frames, parameter sets in the SDP
# only, as encoders and cameras send them).
CODEC_VIDEO=${QRD_CODEC_VIDEO:-plain}
case "$CODEC_VIDEO" in
  plain|bframes) ;;
  *) echo "card: QRD_CODEC_VIDEO is plain or bframes, not \"$CODEC_VIDEO\"" >&2; exit 2 ;;
esac

# The services the card's service manager keeps running (see Supervision).
start_codec() {
  start -t codec-processor nsenter --net=/proc/"$codec_net_holder"/ns/net -- \
    "$bin/codec-processor" -m "$media" -a "$CODEC_ADDRESS" -H "$CODEC_HOST_ADDRESS" -i hostnet -V "$CODEC_VIDEO"
}
start_flowhost() {
  start flowhost "$bin/flowhost" --mode "$FLOWHOST_MODE"
}
restart_with=([codec-processor]=start_codec [flowhost]=start_flowhost)

# One card per card file system: a second one would share its ports and files.
# (Inside its network namespace the card runs under the lock taken outside.)
mkdir -p "$root/var/run" "$root/var/log"
if [ "${QRD_CARD_NETNS:-}" != 1 ]; then
  exec 9>>"$root/var/run/card.lock"
  if ! flock -n 9; then
    echo "card: a simulated card already runs on ${root:-/} (since $(cat "$root/var/run/card.started" 2>/dev/null || echo "an unknown time")); stop it first (Ctrl-C in its terminal, or kill -TERM its ./card)" >&2
    exit 1
  fi
  # A port that the bridges cannot take outside would leave the tools
  # talking to another program as if to this card.
  ports=()
  for port in $CARD_NET_PORTS; do
    ports+=("$(outer_port "$port")" "${PORT_ADDRESS[$port]}" "${PORT_WHAT[$port]}")
  done
  python3 "$top/sim/card-ports-free.py" "${ports[@]}" ||
    { echo "card: not started: free the port, or stop the program or card that holds it" >&2; exit 1; }
  date '+%Y-%m-%d %H:%M:%S' > "$root/var/run/card.started"
  # The firmware's start-up configuration (every service enabled), the card
  # data (boot loader's environment, preset directory: made on the first
  # run) and the stand-ins of the platform tools the firmware starts
  # (snapshot, reboots).
  mkdir -p "$root/usr/local/zq4/firmware"
  cp "$top/sim/configuration.xml" "$root/usr/local/zq4/firmware/configuration.xml"
  "$top/sim/carddata/setup-card-data.sh" || exit 1
  "$top/sim/platformTools/install.sh" "$root" || exit 1
fi
card_network_enter "$@"

# The card's network (inside its namespace), now that its data is there.
card_network_inside || { echo "card: cannot make the card's network (veth pair wan/wan-peer)" >&2; exit 1; }

# The hardware model: FPGA, SDI chips, plug-in module, SFP, power sequencer
# and GPIO lines, kept across runs in its state file. The firmware reaches it
# through QRD_HWMODEL; hwmodel-ctl drives it (hwmodel-ctl help).
model=$root/var/run/hwmodel.sock
mkdir -p "$root/var/lib/qrd6294-sim"
start -t hwmodel "$bin/hwmodel" -s "$model" -f "$root/var/lib/qrd6294-sim/hwmodel.state"
for _ in $(seq 200); do
  "$bin/hwmodel-ctl" -s "$model" status >/dev/null 2>&1 && break
  sleep 0.05
done
export QRD_HWMODEL=$model
echo "card: hardware model on $model (drive it with: ./card exec hwmodel-ctl help)"

# The codec processor, in its own network namespace: its RTSP server serves
# "hiProxy" and "loProxy" once the firmware's pcodes turn them on; GPIO 45
# of the model resets it; SIGUSR1 makes it hang (see codec-processor).
[ -d "${QRD_BINARY_DIR:-$top/build}/media" ] ||
  echo "card: making the codec's media with ffmpeg (the first run only, about a minute)"
media=$("$top/tests/media/make-fixtures.sh" "${QRD_BINARY_DIR:-$top/build}/media") \
  || { echo "card: cannot make the codec's media (tests/media/make-fixtures.sh)" >&2; stop_all; }
codec_network || echo "card: cannot make the codec's network (veth pair codecnet/hostnet)" >&2
start_codec
echo "card: codec processor at $CODEC_ADDRESS (host \"codec\"); its reset is GPIO 45 (./card exec hwmodel-ctl gpio set 45 0, then 1)"

# The streaming service the firmware drives over HTTP (127.0.0.1:8888).
if [ -x "$bin/flowhost" ]; then
  start_flowhost
  echo "card: flowhost relays the codec's streams (HTTP on 127.0.0.1:8888, mode $FLOWHOST_MODE)"
  if [ "$FLOWHOST_MODE" = es ]; then
    echo "card: the streams are served at rtsp://127.0.0.1:$ES_RTSP_OUTER_PORT/hiProxy and /loProxy once on (RTP over TCP: ffplay -rtsp_transport tcp ...; a SETUP for RTP over UDP is refused)"
  else
    stream_bridge main
    stream_bridge proxy
  fi
else
  echo "card: flowhost is not built; the codec's streams are not relayed"
fi

# The frame link runs over TCP 5100 (USE_NETWORK) instead of /dev/ttyS0, on
# the loopback address unless QRD_DEBUG_LISTEN names another. The firmware's
# output of this run is kept in var/log/qrd6294-firmware.log too, where the
# frame console's status reads what the card knows.
echo "card: starting qrd6294-firmware (Ctrl-C stops the card)"
: > "$root/var/log/qrd6294-firmware.log"
USE_NETWORK=1 start -l "$root/var/log/qrd6294-firmware.log" qrd6294-firmware "$bin/qrd6294-firmware"
echo "card: the frame link listens on TCP 5100 (${QRD_DEBUG_LISTEN:-127.0.0.1}); open the frame controller's console with"
echo "card:     ./card exec frame-console"
# Until a stop signal, or until the firmware or the model ends by itself; a
# supervised service that ends is started again after its pause.
while [ "$stopping" = 0 ]; do
  ended=
  waiting=()
  for pid in "${pids[@]}"; do [ "$pid" != - ] && waiting+=("$pid"); done
  wait -n -p ended "${waiting[@]}" "${!restart_timers[@]}" 2>/dev/null # the line below says it better than bash's job notice
  rc=$?
  [ -n "$ended" ] || continue # a signal woke the wait; its trap runs the stop
  if [ -n "${restart_timers[$ended]:-}" ]; then
    name=${restart_timers[$ended]}
    unset "restart_timers[$ended]"
    service_restart "$name"
    continue
  fi
  for ((i = 0; i < ${#pids[@]}; i++)); do
    [ "${pids[i]}" = "$ended" ] || continue
    if [ -n "${restart_with[${names[i]}]:-}" ]; then
      service_ended "${names[i]}" "$rc"
    else
      echo "card: ${names[i]} ended by itself ($(describe "$rc"))"
      status=$rc
      stop_all
    fi
  done
done
