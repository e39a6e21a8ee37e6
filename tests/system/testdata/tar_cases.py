#!/usr/bin/env python3
"""Writes the patch archives of the archive table (gzip'd tar streams built header by header, so
that each one carries exactly the oddity it is named after) into the folder given.

  tar_cases.py OUTDIR      writes OUTDIR/<case>.tgz for every case and prints the case names
"""
import gzip
import os
import sys


def header(name, typ, size=0, link="", magic=b"ustar\x0000", prefix=b"", mode=0o644):
    h = bytearray(512)
    nb = name.encode()[:100]
    h[0:len(nb)] = nb
    h[100:108] = ("%07o" % mode).encode() + b"\x00"
    h[108:116] = b"0000000\x00"
    h[116:124] = b"0000000\x00"
    h[124:136] = ("%011o" % size).encode() + b"\x00"
    h[136:148] = b"00000000000\x00"
    h[156:157] = typ.encode()
    lb = link.encode()[:100]
    h[157:157 + len(lb)] = lb
    h[257:265] = magic
    h[345:345 + len(prefix)] = prefix
    h[148:156] = b"        "
    h[148:156] = ("%06o" % sum(h)).encode() + b"\x00 "
    return bytes(h)


def member(name, typ="0", data=b"", link="", **kw):
    out = header(name, typ, len(data), link, **kw) + data
    return out + b"\x00" * ((512 - len(data) % 512) % 512)


def pax(records):
    body = b""
    for kv in records:
        rec = b" " + kv.encode() + b"\n"
        n = len(rec) + 1
        while len(str(n)) + len(rec) != n:
            n += 1
        body += str(n).encode() + rec
    return body


END = b"\x00" * 1024
NAND = "mnt/nand/System/"

CASES = {
    # The pax header gives the member a size its ustar header does not: 1 KiB of "data" that a
    # reader of the ustar size takes for headers (here a program hidden inside it).
    "pax_size": member("pax", "x", pax(["size=1536"])) + member(NAND + "a", "0", b"") +
                member(NAND + "hidden", "0", b"#!/bin/sh\n").ljust(1536, b"\x00") + END,
    "pax_path_over_64k": member("pax", "x", pax(["path=mnt/nand/" + "p" * 70000])) +
                         member(NAND + "short", "0", b"x") + END,
    "global_header": member("glob", "g", pax(["path=" + NAND + "g"])) + member(NAND + "a", "0", b"x") + END,
    "gnu_prefix": member("evil", "0", b"x", magic=b"ustar  \x00", prefix=b"mnt/nand/System") + END,
    "link_then_member": member(NAND, "5") + member(NAND + "l", "2", link="/tmp") + member(NAND + "l/x", "0", b"x") + END,
    "duplicate_member": member(NAND, "5") + member(NAND + "dup", "0", b"first\n") +
                        member(NAND + "dup", "0", b"second\n") + END,
    "hard_link_out": member(NAND, "5") + member(NAND + "h", "1", link="etc/hostname") + END,
    "device_node": member(NAND, "5") + member(NAND + "tty", "3") + END,
    "setuid_program": member(NAND, "5") + member(NAND + "su", "0", b"#!/bin/sh\n", mode=0o4755) + END,
    "wrapped_pax_length": member("pax", "x", b"18446744073709551615 path=x\n") + member(NAND + "a", "0", b"x") + END,
}


def main():
    out = sys.argv[1]
    for name, data in CASES.items():
        with open(os.path.join(out, name + ".tgz"), "wb") as f:
            f.write(gzip.compress(data))
        print(name)


if __name__ == "__main__":
    main()
