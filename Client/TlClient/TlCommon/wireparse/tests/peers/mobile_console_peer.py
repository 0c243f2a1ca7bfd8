#!/usr/bin/env python3
"""A mobile console stand-in written from the wire format alone (standard library only).

Connects to a wall PC over TCP, sends a Connect Info request in the 26-byte console
envelope, then reads two replies: the connect result (0x9001) and the client layout
(0x9006). Checks every header field and parses the bodies. Exit 0 when all is right.

usage: mobile_console_peer.py <port> <user> <password> <expected monitor count>
       [<first MapID> <first Width> <first Model_name>]
"""
import socket
import struct
import sys
import time
import xml.etree.ElementTree as ET

HEADER = struct.Struct("<4sBB6sIIIH")  # magic, major, minor, node, body length, time high, time low, id
WALL_NODE = bytes([0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E])  # the wall PC under test frames with this node id
WALL_VERSION = (1, 0)                                      # and this version


def filetime_now():
    local = time.time() + (time.localtime().tm_gmtoff or 0)
    return int(local * 10_000_000) + 116444736000000000


def fail(why):
    print("console: " + why, file=sys.stderr)
    sys.exit(1)


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            fail("connection closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def read_reply(sock):
    head = read_exact(sock, HEADER.size)
    magic, major, minor, node_id, length, hi, lo, msg_id = HEADER.unpack(head)
    if magic != b"QRVB":
        fail("magic %r" % magic)
    if (major, minor) != WALL_VERSION or node_id != WALL_NODE:
        fail("version %d.%d, node id %s" % (major, minor, node_id.hex()))
    if length > 1 << 20:
        fail("body length %d" % length)
    if abs(((hi << 32) | lo) - filetime_now()) > 600 * 10_000_000:
        fail("time stamp is not local time now")
    body = read_exact(sock, length)
    if length < 2 or body[-2:] != b"\0\0":
        fail("body of 0x%04X has no terminator" % msg_id)
    text = body[:-2].decode("utf-16-le")
    root = ET.fromstring(text.encode("utf-8"))
    if root.tag != "mobile":
        fail("root " + root.tag)
    group = root.find("object")
    if group is None or group.get("name") != "MobileProtocol":
        fail("no MobileProtocol object")
    return msg_id, group


def attrs(obj):
    return {a.get("name"): (a.text or "") for a in obj.findall("attribute")}


def main():
    port, user, password, monitors = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    want_first = sys.argv[5:8] if len(sys.argv) >= 8 else ["VM001", "1920", "Panel <55>"]
    xml = ('<?xml version="1.0" encoding="utf-8"?><mobile><object name="MobileProtocol">'
           '<object name="Connect Info">'
           '<attribute type="string" name="ID"><![CDATA[%s]]></attribute>'
           '<attribute type="string" name="Password"><![CDATA[%s]]></attribute>'
           '<attribute type="string" name="ControlPort"><![CDATA[51002]]></attribute>'
           '</object></object></mobile>') % (user, password)
    body = xml.encode("utf-16-le")
    ft = filetime_now()
    msg = HEADER.pack(b"QRVB", 1, 0, bytes([2, 0, 0, 1, 2, 3]), len(body), ft >> 32, ft & 0xFFFFFFFF, 0x9001) + body

    sock = socket.create_connection(("127.0.0.1", port), timeout=15)
    sock.sendall(msg)

    msg_id, group = read_reply(sock)
    if msg_id != 0x9001:
        fail("first reply 0x%04X" % msg_id)
    result = group.find("object")
    if result is None or result.get("name") != "Connect Result":
        fail("no Connect Result")
    a = attrs(result)
    if a.get("Status") != "Ok" or a.get("InstallPath") != "/opt/tilora & wall":
        fail("connect result %r" % a)

    msg_id, group = read_reply(sock)
    if msg_id != 0x9006:
        fail("second reply 0x%04X" % msg_id)
    layout = group.find("object")
    if layout is None or layout.get("name") != "Client Layout":
        fail("no Client Layout")
    basic = layout.find("object")
    if basic is None or basic.get("name") != "Basic Info" or attrs(basic).get("ClientNum") != str(monitors):
        fail("basic info")
    found = layout.findall("object[@name='Monitors Info']/object[@name='Monitor']")
    if len(found) != monitors:
        fail("%d monitors, want %d" % (len(found), monitors))
    first = attrs(found[0])
    if [first.get("MapID"), first.get("Width"), first.get("Model_name")] != want_first:
        fail("monitor %r" % first)
    print("console: replies ok")


if __name__ == "__main__":
    main()
