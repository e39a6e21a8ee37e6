// Addresses of a network interface (the access point names itself after its MAC address).
#pragma once

// Asks the interface `ifname` for its hardware address and then its IPv4 address. Returns 1 with
// the dotted address text in `ip` (at least 16 bytes) and the 6 MAC bytes in `mac`; on failure the
// negative result of the failing request (or -1 when no socket can be made), with `ip` empty and
// `mac` zero.
int GetAddress(const char *ifname, char *ip, unsigned char *mac);
