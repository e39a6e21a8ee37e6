#!/usr/bin/env bash
# Gives the current network namespace a Wi-Fi interface as the camera has one: brings up lo,
# makes "wlan0" (a dummy interface, or one end of a veth pair where the kernel has no dummy
# driver), gives it ADDRESS/PREFIX and MAC, and routes multicast through it.
#
#   net_setup.sh [ADDRESS/PREFIX] [MAC]      (default 192.168.42.1/24 02:52:4c:00:00:01)
#
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
addr=${1:-192.168.42.1/24}
mac=${2:-02:52:4c:00:00:01}

# Refuses to act on the namespace of the PC: no interface may have an IPv4 address but the
# loopback yet, and none may be called wlan0.
if [ -n "$(ip -4 -o addr show | grep -v ' lo ' || true)" ] || [ -e /sys/class/net/wlan0 ]; then
  echo "net_setup.sh: not in a network namespace of its own; run it inside 'unshare --net'" >&2
  exit 1
fi
ip link set lo up
if ! ip link add wlan0 type dummy 2>/dev/null; then
  ip link add wlan0 type veth peer name wlan0peer
  ip link set wlan0peer up
fi
ip link set wlan0 address "$mac"
ip addr add "$addr" dev wlan0
ip link set wlan0 multicast on
ip link set wlan0 up
ip route add 224.0.0.0/4 dev wlan0
