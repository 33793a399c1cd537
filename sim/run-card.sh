#!/bin/bash
# The simulated card, started by ./card run inside the card root: the
# stand-ins of the platform (the hardware model first), then the firmware, in
# the foreground. Ctrl-C, SIGTERM or SIGHUP stops everything started here,
# the firmware first (it still talks to the model while it stops); the
# firmware ending by itself stops the rest too, and its exit status or signal
# is printed and returned. One card at a time per card file system. The
# card has a network namespace of its own (see card_network_enter below).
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

# "killed by signal SEGV" / "exit status 3" of a wait status.
describe() {
  if [ "$1" -gt 128 ]; then echo "killed by signal $(kill -l $(($1 - 128)) 2>/dev/null || echo $(($1 - 128)))"
  else echo "exit status $1"; fi
}

# Stops what is still running, newest first (the firmware before the model),
# each with its stop signal and then, after 30 s, for good.
stop_all() {
  trap '' INT TERM HUP # a second Ctrl-C does not cut the orderly stop short
  stopping=1
  echo "card: stopping"
  local i n
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -0 "${pids[i]}" 2>/dev/null || continue
    kill -INT "${pids[i]}" 2>/dev/null
    for ((n = 0; n < 300; n++)); do
      kill -0 "${pids[i]}" 2>/dev/null || break
      sleep 0.1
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

# Starts one program in a session of its own, so that Ctrl-C on the terminal
# reaches this script only and the stop keeps its order.
start() {
  local name=$1
  shift
  setsid "$@" &
  names+=("$name")
  pids+=($!)
}


# ---- The card's network namespace ----
# The simulated card (hardware model and firmware) runs in a network
# namespace of its own: its interface "wan" is one end of a veth pair whose
# other end, "wan-peer", stands for the network the card is plugged into
# (it carries the gateway's address; "hwmodel-ctl link down|up" pulls and
# replugs it). The card's TCP services 5100 (frame link), 5113 (pcode link),
# 8989 (register debug) and 9009 (codec status) are bridged, once they
# listen, to the namespace ./card run started in, on the address the
# firmware listens on (127.0.0.1, or 0.0.0.0 for 5113, 9009 and whatever
# QRD_DEBUG_LISTEN opens), through Unix sockets in $root/var/run/card-net,
# so that the frame console and the other tools reach them as before; the
# pcode link's bridge enters the card from the codec's address 127.0.0.2.
# Nothing changes the interfaces or routes of the namespace ./card run
# started in.
CARD_NET_PORTS="5100 5113 8989 9009"
card_net=$root/var/run/card-net
bridge_pids=()

# Outside: the outer ends of the bridges, then this script again inside a
# new network namespace (in a session of its own, like the card's programs);
# returns only inside it. The stop signals reach the inside as SIGTERM.
card_network_enter() {
  [ "${QRD_CARD_NETNS:-}" = 1 ] && return 0
  rm -rf "$card_net"
  mkdir -p "$card_net"
  local port card rc
  for port in $CARD_NET_PORTS; do
    setsid bash -c 'until [ -S "$1/$2" ]; do sleep 0.05; done
      exec socat TCP-LISTEN:"$2",bind="$(cat "$1/$2.address")",reuseaddr,fork UNIX-CONNECT:"$1/$2" \
        2>>"$1/outer-$2.log"' bridge "$card_net" "$port" &
    bridge_pids+=($!)
  done
  QRD_CARD_NETNS=1 setsid unshare --net -- bash "$0" "$@" &
  card=$!
  trap 'kill -TERM "$card" 2>/dev/null' INT TERM HUP
  rc=0
  while kill -0 "$card" 2>/dev/null; do
    wait "$card"
    rc=$?
  done
  kill -TERM "${bridge_pids[@]}" 2>/dev/null
  wait "${bridge_pids[@]}" 2>/dev/null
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
    bind=
    [ "$port" = 5113 ] && bind=,bind=127.0.0.2
    setsid bash -c 'until listener=$(ss -Hltn "sport = :$2") && [ -n "$listener" ]; do sleep 0.05; done
      address=$(awk "{ print \$4; exit }" <<<"$listener")
      echo "${address%:*}" > "$1/$2.address"
      exec socat UNIX-LISTEN:"$1/$2",fork,unlink-early TCP:127.0.0.1:"$2$3" 2>>"$1/inner-$2.log"' \
      bridge "$card_net" "$port" "$bind" &
    bridge_pids+=($!)
  done
  echo "card: network namespace of its own; wan ${ip:-without address}, its peer wan-peer ${gw:-without address}"
}

# The firmware: its start-up configuration (every service enabled) and the
# directories it writes to.
mkdir -p "$root/usr/local/zq4/firmware" "$root/var/run" "$root/var/log"
# One card per card file system: a second one would share its ports and files.
# (Inside its network namespace the card runs under the lock taken outside.)
if [ "${QRD_CARD_NETNS:-}" != 1 ]; then
  exec 9>>"$root/var/run/card.lock"
  if ! flock -n 9; then
    echo "card: a simulated card already runs on ${root:-/} (since $(cat "$root/var/run/card.started" 2>/dev/null || echo "an unknown time")); stop it first (Ctrl-C in its terminal, or kill -TERM its ./card)" >&2
    exit 1
  fi
  date '+%Y-%m-%d %H:%M:%S' > "$root/var/run/card.started"
fi
card_network_enter "$@"
cp "$top/sim/configuration.xml" "$root/usr/local/zq4/firmware/configuration.xml"
# Card data (boot loader's environment, preset directory): made on the first run.
"$top/sim/carddata/setup-card-data.sh" || exit 1
# Stand-ins for the platform tools the firmware starts (snapshot, reboots).
"$top/sim/platformTools/install.sh" "$root" || exit 1

# The card's network (inside its namespace), now that its data is there.
card_network_inside || { echo "card: cannot make the card's network (veth pair wan/wan-peer)" >&2; exit 1; }

# The hardware model: FPGA, SDI chips, plug-in module, SFP, power sequencer
# and GPIO lines, kept across runs in its state file. The firmware reaches it
# through QRD_HWMODEL; hwmodel-ctl drives it (hwmodel-ctl help).
model=$root/var/run/hwmodel.sock
mkdir -p "$root/var/lib/qrd6294-sim"
start hwmodel "$bin/hwmodel" -s "$model" -f "$root/var/lib/qrd6294-sim/hwmodel.state"
for _ in $(seq 200); do
  "$bin/hwmodel-ctl" -s "$model" status >/dev/null 2>&1 && break
  sleep 0.05
done
export QRD_HWMODEL=$model
echo "card: hardware model on $model (drive it with: ./card exec hwmodel-ctl help)"

# The simulated card shares its machine: the streaming library's threads
# stay off SCHED_FIFO (the card itself leaves this unset).
export QRD_NO_SCHED_FIFO=1

# The frame link runs over TCP 5100 (USE_NETWORK) instead of /dev/ttyS0, on
# the loopback address unless QRD_DEBUG_LISTEN names another.
echo "card: starting qrd6294-firmware (Ctrl-C stops the card)"
USE_NETWORK=1 start qrd6294-firmware "$bin/qrd6294-firmware"
echo "card: the frame link listens on TCP 5100 (${QRD_DEBUG_LISTEN:-127.0.0.1}); open the frame controller's console with"
echo "card:     ./card exec frame-console"
# Until a stop signal, or until one of the programs ends by itself.
while [ "$stopping" = 0 ]; do
  ended=
  wait -n -p ended "${pids[@]}" 2>/dev/null # the line below says it better than bash's job notice
  rc=$?
  [ -n "$ended" ] || continue # a signal woke the wait; its trap runs the stop
  for ((i = 0; i < ${#pids[@]}; i++)); do
    if [ "${pids[i]}" = "$ended" ]; then
      echo "card: ${names[i]} ended by itself ($(describe "$rc"))"
      status=$rc
    fi
  done
  stop_all
done
