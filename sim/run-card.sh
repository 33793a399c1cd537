#!/bin/bash
# The simulated card, started by ./card run inside the card root: the
# stand-ins of the platform (the hardware model first), then the firmware, in
# the foreground. Ctrl-C or SIGTERM stops everything started here, the
# firmware first.
#
# QRD_ROOT, when set, is the card's file system (tests run a card in a
# temporary one); QRD_BINARY_DIR the build tree (default build/).
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${QRD_BINARY_DIR:-$top/build}/bin
root=${QRD_ROOT:-}
pids=()

stop_all() {
  # A second signal must not cut the stop short and leave the card's
  # processes behind.
  trap '' INT TERM
  echo "card: stopping"
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -INT "${pids[i]}" 2>/dev/null
    wait "${pids[i]}" 2>/dev/null
  done
  if ((${#bridge_pids[@]})); then
    kill -TERM "${bridge_pids[@]}" 2>/dev/null
    wait "${bridge_pids[@]}" 2>/dev/null
  fi
  exit 0
}
trap stop_all INT TERM

# ---- The card's network namespace ----
# The simulated card (hardware model and firmware) runs in a network
# namespace of its own: its interface "wan" is one end of a veth pair whose
# other end, "wan-peer", stands for the network the card is plugged into
# (it carries the gateway's address; "hwmodel-ctl link down|up" pulls and
# replugs it). The card's TCP services 5100 (frame link), 5113 (pcode link),
# 8989 (register debug) and 9009 (codec status) are bridged, once they
# listen, to 127.0.0.1 of the namespace ./card run started in, through Unix
# sockets in $root/var/run/card-net, so that the frame console and the other
# tools reach them as before; the pcode link's bridge enters the card from
# the codec's address 127.0.0.2. Nothing changes the interfaces or routes of
# the namespace ./card run started in.
CARD_NET_PORTS="5100 5113 8989 9009"
card_net=$root/var/run/card-net

# Outside: the outer ends of the bridges, then this script again inside a
# new network namespace; returns only inside it.
card_network_enter() {
  [ "${QRD_CARD_NETNS:-}" = 1 ] && return 0
  rm -rf "$card_net"
  mkdir -p "$card_net"
  local bridges=() port card rc
  for port in $CARD_NET_PORTS; do
    ( until [ -S "$card_net/$port" ]; do sleep 0.05; done
      exec socat TCP-LISTEN:"$port",bind=127.0.0.1,reuseaddr,fork UNIX-CONNECT:"$card_net/$port" \
        2>>"$card_net/outer-$port.log" ) &
    bridges+=($!)
  done
  QRD_CARD_NETNS=1 unshare --net -- bash "$0" "$@" &
  card=$!
  # The inner script started in the background ignores SIGINT: TERM stops it.
  trap 'kill -TERM "$card" 2>/dev/null' INT TERM
  rc=0
  while kill -0 "$card" 2>/dev/null; do
    wait "$card"
    rc=$?
  done
  kill -TERM "${bridges[@]}" 2>/dev/null
  wait "${bridges[@]}" 2>/dev/null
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
    ( until ss -Hltn "sport = :$port" | grep -q .; do sleep 0.05; done
      exec socat UNIX-LISTEN:"$card_net/$port",fork,unlink-early TCP:127.0.0.1:"$port$bind" \
        2>>"$card_net/inner-$port.log" ) &
    bridge_pids+=($!)
  done
  echo "card: network namespace of its own; wan ${ip:-without address}, its peer wan-peer ${gw:-without address}"
}
bridge_pids=()
card_network_enter "$@"

# The firmware: its start-up configuration (every service enabled) and the
# directories it writes to.
mkdir -p "$root/usr/local/zq4/firmware" "$root/var/run" "$root/var/log"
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
"$bin/hwmodel" -s "$model" -f "$root/var/lib/qrd6294-sim/hwmodel.state" &
pids+=($!)
for _ in $(seq 200); do
  "$bin/hwmodel-ctl" -s "$model" status >/dev/null 2>&1 && break
  sleep 0.05
done
export QRD_HWMODEL=$model
echo "card: hardware model on $model (drive it with: build/bin/hwmodel-ctl -s $model help)"

# The frame link runs over TCP 5100 (USE_NETWORK) instead of /dev/ttyS0.
echo "card: starting qrd6294-firmware (Ctrl-C stops the card)"
USE_NETWORK=1 "$bin/qrd6294-firmware" &
pids+=($!)
echo "card: the frame link listens on TCP 5100; open the frame controller's console with"
echo "card:     ./card exec build/bin/frame-console"
# Until a stop signal, or until the firmware ends by itself.
wait "${pids[-1]}"
stop_all
