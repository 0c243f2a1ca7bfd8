#!/usr/bin/env python3
"""A peer program of the loopback bridges, written from the wire format alone.

Frames: a 26-byte header (0xFF, kind, fragment index, fragment count, 2 reserved bytes,
u32 frame length including the header, 16-byte message id) and at most 4070 payload bytes.
Kind 0 carries a 32-byte application header (03 07 02 05, u16 body length, 6 zero bytes,
u16 sender port, 18 zero bytes) and a UTF-8 XML body; kind 255 carries a u16 port.

usage: bridgepeer.py [--listen PORT] [--replies JSON]
  --replies: {"Command": [type, command, info], ...}: a Request of that command is answered
  on the connection it came in on.
Commands, one JSON array a line on stdin:
  ["connect", port, announced_port]   connect to the bridge and announce a port
  ["send", type, command, info, split] a message on the newest connection; split sends
                                       every frame in two segments 50 ms apart
  ["raw", hex]                         bytes as they stand
Events, one JSON object a line on stdout: {"event": "ready"}, {"event": "accepted"},
{"event": "connected"}, {"event": "closed"}, {"event": "message", ...}, {"event": "port", ...}.
Ends when stdin ends.
"""
import json
import os
import selectors
import socket
import struct
import sys
import time
import xml.etree.ElementTree as ET

FRAME_MAX = 4096
HEADER = 26


def emit(**event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


def body_text(type_, command, info):
    lines = ['<?xml version="1.0" encoding="utf-8"?>', "<Root>", "\t<Type>%s</Type>" % type_,
             "\t<Command>%s</Command>" % command]
    if info:
        esc = info.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
        lines.append("\t<Info>%s</Info>" % esc)
    lines.append("</Root>")
    return ("\r\n".join(lines) + "\r\n").encode("utf-8")


def frames_of(kind, payload):
    msg_id = os.urandom(16)
    chunks = [payload[i:i + FRAME_MAX - HEADER] for i in range(0, len(payload), FRAME_MAX - HEADER)] or [b""]
    out = []
    for index, chunk in enumerate(chunks):
        count = len(chunks) if index == 0 else 1
        out.append(struct.pack("<BBBBHI", 0xFF, kind, index, count, 0, HEADER + len(chunk)) + msg_id + chunk)
    return out


def message_frames(type_, command, info, sender_port):
    body = body_text(type_, command, info)
    app = b"\x03\x07\x02\x05" + struct.pack("<H", len(body)) + bytes(6) + struct.pack("<H", sender_port) + bytes(18)
    return frames_of(0, app + body)


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.pending = {}  # message id -> [count, {index: payload}, kind, frame lengths]

    def send_frames(self, frames, split):
        for f in frames:
            if split:
                self.sock.sendall(f[:10])
                time.sleep(0.05)
                self.sock.sendall(f[10:])
            else:
                self.sock.sendall(f)

    def take(self, data, replies):
        self.buf += data
        while len(self.buf) >= HEADER:
            mark, kind, index, count, _, length = struct.unpack_from("<BBBBHI", self.buf)
            if mark != 0xFF or length < HEADER or length > FRAME_MAX:
                emit(event="framing_error")
                return False
            if len(self.buf) < length:
                break
            frame, self.buf = self.buf[:length], self.buf[length:]
            msg_id = frame[10:26]
            entry = self.pending.setdefault(msg_id, [count if index == 0 else None, {}, kind, []])
            if index == 0:
                entry[0] = count
            entry[1][index] = frame[26:]
            entry[3].append(length)
            if entry[0] is not None and len(entry[1]) == entry[0]:
                del self.pending[msg_id]
                payload = b"".join(entry[1][i] for i in sorted(entry[1]))
                self.deliver(entry[2], payload, entry[3], replies)
        return True

    def deliver(self, kind, payload, lengths, replies):
        if kind == 255:
            emit(event="port", port=struct.unpack_from("<H", payload)[0], frames=lengths)
            return
        mark = payload[:4].hex()
        body_len, = struct.unpack_from("<H", payload, 4)
        sender, = struct.unpack_from("<H", payload, 12)
        body = payload[32:32 + body_len]
        fields = {}
        try:
            root = ET.fromstring(body)
            for child in root:
                fields.setdefault(child.tag.lower(), child.text or "")
        except ET.ParseError as e:
            fields["error"] = str(e)
        emit(event="message", mark=mark, sender=sender, frames=lengths, body_len=body_len,
             crlf=body.endswith(b"</Root>\r\n") and b"\n" not in body.replace(b"\r\n", b""),
             type=fields.get("type"), command=fields.get("command"), info=fields.get("info"),
             has_info="info" in fields)
        answer = replies.get(fields.get("command") or "")
        if answer and (fields.get("type") or "").lower() == "request":
            self.send_frames(message_frames(answer[0], answer[1], answer[2], 0), False)


def run(cmd, conns, sel):
    if cmd[0] == "connect":
        s = socket.create_connection(("127.0.0.1", cmd[1]))
        c = Conn(s)
        conns.append(c)
        sel.register(s, selectors.EVENT_READ, c)
        emit(event="connected")
        c.send_frames(frames_of(255, struct.pack("<H", cmd[2])), False)
    elif cmd[0] == "send":
        conns[-1].send_frames(message_frames(cmd[1], cmd[2], cmd[3], 0), cmd[4])
    elif cmd[0] == "raw":
        conns[-1].sock.sendall(bytes.fromhex(cmd[1]))


def main():
    args = sys.argv[1:]
    listen_port = None
    replies = {}
    while args:
        a = args.pop(0)
        if a == "--listen":
            listen_port = int(args.pop(0))
        elif a == "--replies":
            replies = json.loads(args.pop(0))
    sel = selectors.DefaultSelector()
    if listen_port is not None:
        ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(("127.0.0.1", listen_port))
        ls.listen(4)
        sel.register(ls, selectors.EVENT_READ, "listener")
    sel.register(sys.stdin, selectors.EVENT_READ, "stdin")
    conns = []
    emit(event="ready")
    while True:
        for key, _ in sel.select():
            if key.data == "listener":
                s, _ = key.fileobj.accept()
                c = Conn(s)
                conns.append(c)
                sel.register(s, selectors.EVENT_READ, c)
                emit(event="accepted")
            elif key.data == "stdin":
                line = sys.stdin.readline()
                if not line:
                    return
                cmd = json.loads(line)
                try:
                    run(cmd, conns, sel)
                except OSError:
                    emit(event="closed")
                emit(event="done", what=cmd[0])
            else:
                c = key.data
                try:
                    data = c.sock.recv(65536)
                except ConnectionError:
                    data = b""
                if not data or not c.take(data, replies):
                    sel.unregister(c.sock)
                    c.sock.close()
                    emit(event="closed")


if __name__ == "__main__":
    main()
