#!/usr/bin/env bash
# System test: a phone's SSDP client finds the camera. In its own network namespace the board
# gets a wlan0; the web server and seekerd are started as the device's network start-up does;
# GUPnP's gssdp-discover finds the camera and reads its Location, which serves the device
# description; refused searches get no reply; SIGTERM and SIGINT end seekerd cleanly; without
# an address on wlan0 the replies carry an empty host and a zero UUID.
source "$(dirname "$0")/net_lib.sh"

uuid=7e3f5a21-c730-0000-0000-02524c0a0b0c
net_board 192.168.42.1/24 02:52:4c:0a:0b:0c
"$bin/boardctl" web start
"$bin/boardctl" seekerd start

# GUPnP finds the root device; the Location it reads serves the description.
out=$(timeout 20 gssdp-discover -i wlan0 -t upnp:rootdevice -n 2)
expect_contains "$out" "USN:      uuid:$uuid::upnp:rootdevice" "gssdp-discover finds the root device"
loc=$(printf '%s\n' "$out" | awk '/Location:/ {print $2; exit}')
[ "$loc" = "http://192.168.42.1:80/roadlens_desc.xml" ] || fail "Location is '$loc'"
desc=$(curl -sf --max-time 5 "$loc") || fail "no description at $loc"
printf '%s' "$desc" | xmllint --noout - || fail "the description is not well-formed XML"
expect_contains "$desc" "<UDN>uuid:$uuid</UDN>" "the description names the announced UUID"
expect_contains "$desc" "<modelName>Roadlens QM730G-HD</modelName>" "model name"
expect_contains "$desc" "<modelNumber>1.000</modelNumber>" "model number"

# A search for all devices is answered as the media server.
out=$(timeout 20 gssdp-discover -i wlan0 -t ssdp:all -n 2)
expect_contains "$out" "uuid:$uuid::urn:schemas-upnp-org:device:MediaServer:1" "ssdp:all finds the media server"
out=$(timeout 20 gssdp-discover -i wlan0 -t urn:schemas-upnp-org:service:ContentDirectory:1 -n 2)
expect_contains "$out" "uuid:$uuid::urn:schemas-upnp-org:service:ContentDirectory:1" "content directory"

# The reply byte for byte, with the product name and the port.
want=$(printf 'HTTP/1.1 200 OK\r\nST:urn:schemas-upnp-org:device:MediaServer:1\r\nUSN:uuid:%s::urn:schemas-upnp-org:device:MediaServer:1\r\nLocation:http://192.168.42.1:80/roadlens_desc.xml\r\nCache-Control:max-age=900\r\nServer:Morvenlab-Roadlens/1.0 UPnP/1.0 UPnP-Device-Host/1.0\r\nName:Um9hZGxlbnM=\r\nHTTPPort:80\r\nEXT:\r\n\r\n--' "$uuid")
got=$("$bin/ssdp_probe" -i 192.168.42.1 -t ssdp:all -w 3000 -c 1) || fail "no reply to the probe"
[ "$got" = "$want" ] || fail "reply differs: $(printf '%s' "$got" | od -c | head -20)"
echo "ok: reply byte for byte"

# Searches that are refused get no reply (the probe waits 0.5 s for one; replies come at once).
for st in urn:schemas-upnp-org:device:MediaServer:2 urn:example:device:Toaster:1; do
  if "$bin/ssdp_probe" -i 192.168.42.1 -t "$st" -w 500 >/dev/null; then fail "a reply to $st"; fi
done
printf 'M-SEARCH * HTTP/1.1\r\nHOST:239.255.255.250:1900\r\nMAN: "ssdp:discover"\r\nST: ssdp:all\r\n\r\n' >"$work/nohost"
if "$bin/ssdp_probe" -i 192.168.42.1 -r "$work/nohost" -w 500 >/dev/null; then fail "a reply to a bad host line"; fi
head -c 3000 /dev/urandom >"$work/junk"
if "$bin/ssdp_probe" -i 192.168.42.1 -r "$work/junk" -w 500 >/dev/null; then fail "a reply to junk"; fi
"$bin/ssdp_probe" -i 192.168.42.1 -t upnp:rootdevice -w 3000 -c 1 >/dev/null || fail "seekerd stopped answering after junk"
echo "ok: refused searches get no reply"

# SIGTERM (boardctl seekerd stop) ends it cleanly; then nothing answers.
"$bin/boardctl" seekerd stop
log=$(cat "$ROADLENS_ROOT/var/log/seekerd.log")
expect_contains "$log" $'MVNseekerd_Close 1\nseekerd end' "SIGTERM closes the server and ends seekerd"
[ -z "$("$bin/boardctl" seekerd status | grep running || true)" ] || fail "seekerd still runs"
if "$bin/ssdp_probe" -i 192.168.42.1 -w 500 >/dev/null; then fail "a reply after the stop"; fi

# SIGINT ends it the same way.
"$bin/boardctl" seekerd start >/dev/null
pid=$("$bin/boardctl" seekerd status | sed -n 's/.*pid \([0-9]*\).*/\1/p')
[ -n "$pid" ] || fail "no seekerd pid"
kill -INT "$pid"
wait_for 60 "seekerd ending on SIGINT" ended "$pid"
[ "$(grep -c '^seekerd end$' "$ROADLENS_ROOT/var/log/seekerd.log")" = 2 ] || fail "SIGINT did not end seekerd"
echo "ok: SIGINT ends seekerd"

# Without an address on wlan0: an empty host in Location and a UUID of zeros (reached on the
# loopback address, since the interface has no address to search from).
ip addr flush dev wlan0
ip route replace 224.0.0.0/4 dev wlan0  # gone with the address
"$bin/boardctl" seekerd start >/dev/null
got=$("$bin/ssdp_probe" -a 127.0.0.1 -t upnp:rootdevice -w 3000 -c 1) || fail "no reply without an address"
expect_contains "$got" $'USN:uuid:7e3f5a21-c730-0000-0000-000000000000::upnp:rootdevice\r\nLocation:http://:80/roadlens_desc.xml\r\n' "no address: empty host, zero UUID"
expect_contains "$(cat "$ROADLENS_ROOT/var/log/seekerd.log")" "wlan0 Addr:, MAC : 00:00:00:00:00:00" "no address is reported"
echo "PASS"
