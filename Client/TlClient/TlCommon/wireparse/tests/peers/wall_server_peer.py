#!/usr/bin/env python3
"""A wall server stand-in written from the wire format alone (standard library only).

Sends one scrambled 0x1002 Contents Update to a wall agent over UDP, waits for its
0x1012 Result, unscrambles and checks it. Exit 0 when the reply is right.

usage: wall_server_peer.py <agent port> <key as 8 hex digits> <vmid> <content id> <file name> <scene>
"""
import socket
import struct
import sys
import time
import xml.etree.ElementTree as ET

HEADER = struct.Struct("<4sBB6sHHII")  # magic, major, minor, node id, id, body length, time high, time low
AGENT_NODE = bytes([0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E])  # the node id the agent under test answers with


def scramble(body, key):
    out = bytearray(body)
    for i in range(len(out) - len(out) % 4):
        out[i] ^= key[i % 4]
    return bytes(out)


def filetime_now():
    local = time.time() + (time.localtime().tm_gmtoff or 0)
    return int(local * 10_000_000) + 116444736000000000


def cdata(text):
    return "<![CDATA[" + text + "]]>"


def fail(why):
    print("peer: " + why, file=sys.stderr)
    sys.exit(1)


def main():
    port, key = int(sys.argv[1]), bytes.fromhex(sys.argv[2])
    vmid, content_id, file_name, scene = sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6])

    xml = ('<?xml version="1.0" encoding="utf-8"?><tilora><object name="Tilora Management">'
           '<object name="Contents Update">'
           '<attribute type="string" name="VMID">%s</attribute>'
           '<attribute type="string" name="Content ID">%s</attribute>'
           '<attribute type="string" name="Filename">%s</attribute>'
           '<attribute type="integer" name="SceneNum">%d</attribute>'
           '</object></object></tilora>') % (vmid, content_id, cdata(file_name), scene)
    body = xml.encode("utf-16-le")
    ft = filetime_now()
    node = bytes([0x02, 0x00, 0x00, 0xAA, 0xBB, 0xCC])
    msg = HEADER.pack(b"QRTA", 2, 2, node, 0x1002, len(body), ft >> 32, ft & 0xFFFFFFFF) + scramble(body, key)

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(15)
    sock.sendto(msg, ("127.0.0.1", port))
    try:
        reply, _ = sock.recvfrom(65535)
    except socket.timeout:
        fail("no reply")

    if len(reply) < HEADER.size:
        fail("reply shorter than a header")
    magic, major, minor, node_id, msg_id, length, hi, lo = HEADER.unpack_from(reply)
    if magic != b"QRTA" or (major, minor) != (2, 2):
        fail("bad magic or version %r %d.%d" % (magic, major, minor))
    if node_id != AGENT_NODE:
        fail("node id %s" % node_id.hex())
    if msg_id != 0x1012:
        fail("reply id 0x%04X" % msg_id)
    if length != len(reply) - HEADER.size:
        fail("body length %d, %d bytes follow" % (length, len(reply) - HEADER.size))
    stamp = ((hi << 32) | lo)
    if abs(stamp - filetime_now()) > 600 * 10_000_000:
        fail("time stamp is not local time now")
    text = scramble(reply[HEADER.size:], key).decode("utf-16-le")
    root = ET.fromstring(text.encode("utf-8"))
    if root.tag != "tilora":
        fail("root " + root.tag)
    group = root.find("object")
    if group is None or group.get("name") != "Tilora Management":
        fail("no group object")
    result = group.find("object")
    if result is None or result.get("name") != "Result":
        fail("no Result object")
    attrs = {a.get("name"): (a.text or "") for a in result.findall("attribute")}
    want = {"Class": "Contents Update", "Status": "Ok", "ID": content_id}
    for name, value in want.items():
        if attrs.get(name) != value:
            fail("%s is %r, want %r" % (name, attrs.get(name), value))
    print("peer: reply ok")


if __name__ == "__main__":
    main()
