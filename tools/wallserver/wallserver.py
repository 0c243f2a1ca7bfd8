#!/usr/bin/env python3
"""Simulated wall server, for tests, benchmarks and manual runs of the wall agent.

Written from the wire formats alone:
  envelope  24-byte header, little-endian: "QRTA", major, minor, node id (6), message id (u16),
            body length (u16), FILETIME of local time, high 32 bits then low 32 bits.
  scramble  bodies of ids 0x1000-0x1FFF: every whole 4-byte group XORed with the key
            (TILORA_SCRAMBLE_KEY, 8 hex digits; 7E3AC519 when unset); a shorter tail stays.
  bodies    UTF-16LE XML without terminator: <tilora><object name="Tilora Management">
            <object name="MESSAGE"><attribute type=".." name="..">value</attribute>...
            flags are <attribute name=".."/>.

The control port (TCP) takes one framed message after another on each connection and
answers each:
  0x1001 State                       -> 0x1012 Result, Class "State", Status Ok, OperMode
                                        (--oper-mode; none when "none")
  0x1002 without body (update ask)   -> 0x1002 Contents Update from the offer, else Result Error
  0x1004 Schedule Update (ask)       -> 0x1004 Schedule Update from the offer
  0x1006 Text Process (ask)          -> 0x1006 Text Update from the offer
  a Result (acknowledgement, report) -> a Result under the same id and class, Status Ok
                                        (--ack-status)
  anything else                      -> 0x1012 Result Ok, Class = the message's object
Files are served through the download protocol when --files is given (the reference
download server beside this file does that part); each transfer is logged with "via":
"download", the node id, the name, the offset and how many transfers were active.

Every message received (TCP and UDP) is logged as one JSON line on --log (stderr when not
given): time, via, from, id, version, node, body_length, message, attributes, flags; a
message that cannot be read is logged with "error" and dropped.

Commands on stdin, one JSON object a line; each is answered "ok" or "fail <why>" on stdout:
  {"cmd": "udp", "to": ADDR, "port": N, "id": "0x1001"}                     header only
  {"cmd": "udp", ..., "object": "Stop Play", "attrs": [["Type", "TLL"], ["ID", "..."]]}
  {"cmd": "raw", "to": ADDR, "port": N, "hex": "8100..."}                     any datagram
  {"cmd": "burst", "to": ADDR, "port": N, "id": "0x1001", "count": 1000, "seconds": 1.0}
  {"cmd": "offer", "kind": "contents"|"schedule"|"text", "vmid": .., "id": .., "filename": ..,
   "scene": N, "node": NODE}         a key given as null is left out of the reply; with "node"
                                     (12 hex digits) the offer is for that node id only and
                                     comes before the offer without one
  {"cmd": "set", "oper_mode": "Scene Control"|"Signage"|"none", "ack_status": "Ok",
   "rate": N, "node_rate": [NODE, N]}  download rate in bytes a second, for all or one node id
  {"cmd": "set", "fault": "stop-after:N"|..., "fault_count": K}  the download server's test
   fault (see downloadserver.py) for the next K transfers; "fault": null clears it; with
   "fault_file": NAME only transfers of files of that name take it (and count)
  {"cmd": "set", "report_delay": S}  a report (a Result) is logged at once and answered S
   seconds later, as a slow server would
  {"cmd": "quit"}
A closed stdin leaves the server serving until it is signalled.
With --sniff-port N every datagram reaching port N (the wall's sync broadcasts) is logged
with its length and hex. Prints "READY control=<port> download=<port>" once listening.
"""
import argparse
import json
import os
import socket
import socketserver
import struct
import sys
import threading
import time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape, quoteattr

HEADER = struct.Struct("<4sBB6sHHII")
MAGIC = b"QRTA"
ROOT = "tilora"
GROUP = "Tilora Management"
FLAGS = {"Content Update", "Schedule Update", "Text Update", "Scene Control", "Signage", "Edit Mode"}
EPOCH_DIFF = 11644473600  # seconds from 1601 to 1970


def scramble_key():
    text = os.environ.get("TILORA_SCRAMBLE_KEY", "").strip()
    if len(text) == 8:
        try:
            return bytes.fromhex(text)
        except ValueError:
            pass
    return bytes.fromhex("7E3AC519")


KEY = scramble_key()


def scramble(body):
    out = bytearray(body)
    for i in range(0, len(out) - len(out) % 4):
        out[i] ^= KEY[i % 4]
    return bytes(out)


def filetime_now():
    t = time.time() - time.timezone if time.localtime().tm_isdst == 0 else time.time() - time.altzone
    return int((t + EPOCH_DIFF) * 10_000_000)


def frame(msg_id, body=b"", node=b"\0" * 6):
    if msg_id & 0xF000 == 0x1000:
        body = scramble(body)
    ft = filetime_now()
    return HEADER.pack(MAGIC, 2, 2, node, msg_id, len(body), ft >> 32, ft & 0xFFFFFFFF) + body


def build_body(message, attrs):
    """attrs: (name, value) pairs; value None makes a flag. Values go into CDATA."""
    parts = ['<?xml version="1.0" encoding="utf-8"?><%s><object name=%s><object name=%s>'
             % (ROOT, quoteattr(GROUP), quoteattr(message))]
    for name, value in attrs:
        if value is None:
            parts.append("<attribute name=%s/>" % quoteattr(name))
        else:
            kind = "integer" if isinstance(value, int) else "string"
            value = str(value)
            text = "<![CDATA[%s]]>" % value if "]]>" not in value else escape(value)
            parts.append('<attribute type="%s" name=%s>%s</attribute>' % (kind, quoteattr(name), text))
    parts.append("</object></object></%s>" % ROOT)
    return "".join(parts).encode("utf-16-le")


def parse_body(msg_id, body):
    """The message object's name, its attributes [(name, value)] and its flags."""
    if msg_id & 0xF000 == 0x1000:
        body = scramble(body)
    text = body.decode("utf-16-le").split("\0", 1)[0]
    root = ET.fromstring(text.encode("utf-8"))
    group = None
    for obj in root.findall("object"):
        if obj.get("name") in (GROUP, "Program Watcher"):
            group = obj
            break
    if group is None:
        raise ValueError("no group object")
    message = group.find("object")
    if message is None:
        raise ValueError("no message object")
    attrs, flags = [], []
    for a in message.findall("attribute"):
        name = a.get("name")
        if name is None:
            continue
        if a.get("type") is None and not (a.text or ""):
            flags.append(name)
        else:
            attrs.append([name, a.text or ""])
    return message.get("name"), attrs, flags


class Log:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", encoding="utf-8") if path else sys.stderr

    def write(self, record):
        record["time"] = round(time.time(), 3)
        with self.lock:
            self.file.write(json.dumps(record) + "\n")
            self.file.flush()


def describe(data, via, peer):
    """The log record of one received message; (record, id, message, attrs) or an error record."""
    rec = {"via": via, "from": "%s:%d" % peer}
    if len(data) < HEADER.size:
        rec["error"] = "short message: %d bytes" % len(data)
        return rec, None, None, None
    magic, major, minor, node, msg_id, blen, hi, lo = HEADER.unpack_from(data)
    rec.update({"id": msg_id, "hex": "0x%04X" % msg_id, "magic": magic.decode("latin-1"),
                "version": "%d.%d" % (major, minor), "node": node.hex(), "body_length": blen,
                "filetime": (hi << 32) | lo})
    if magic != MAGIC:
        rec["error"] = "bad magic"
        return rec, None, None, None
    body = data[HEADER.size:HEADER.size + blen]
    if len(body) < blen:
        rec["error"] = "body cut: %d of %d bytes" % (len(body), blen)
        return rec, None, None, None
    message, attrs = None, []
    if blen:
        try:
            message, attrs, flags = parse_body(msg_id, body)
        except Exception as e:  # a body we cannot read is logged and dropped
            rec["error"] = "body: %s" % e
            return rec, None, None, None
        rec.update({"message": message, "attrs": attrs, "flags": flags})
    return rec, msg_id, message, attrs


class ControlHandler(socketserver.BaseRequestHandler):
    def handle(self):
        srv = self.server.wall
        sock = self.request
        sock.settimeout(srv.args.timeout)
        try:
            while True:
                head = recv_exact(sock, HEADER.size)
                if head is None:
                    return
                if head[:4] != MAGIC:
                    srv.log.write(describe(head, "tcp", self.client_address)[0])
                    return
                blen = struct.unpack_from("<H", head, 14)[0]
                body = recv_exact(sock, blen) if blen else b""
                if body is None:
                    srv.log.write({"via": "tcp", "from": "%s:%d" % self.client_address,
                                   "error": "connection closed inside a message"})
                    return
                rec, msg_id, message, attrs = describe(head + body, "tcp", self.client_address)
                srv.log.write(rec)
                if msg_id is None:
                    return
                reply = srv.answer(msg_id, message, dict((a[0], a[1]) for a in attrs or []), rec.get("node", ""))
                with srv.lock:
                    delay = srv.report_delay if message == "Result" else 0.0
                if delay > 0:
                    time.sleep(delay)
                if reply:
                    sock.sendall(reply)
        except (OSError, socket.timeout):
            return


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


class TcpServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class WallServer:
    def __init__(self, args):
        self.args = args
        self.log = Log(args.log)
        self.lock = threading.Lock()
        self.oper_mode = args.oper_mode
        self.ack_status = args.ack_status
        self.report_delay = 0.0
        self.offers = {}
        self.downloads = None  # the download server's state, when files are served

    def result(self, msg_id, cls, status, oper_mode=None, description=None):
        attrs = [("Class", cls), ("Status", status)]
        if description and status == "Error":
            attrs.append(("Description", description))
        if oper_mode:
            attrs.append(("OperMode", oper_mode))
        return frame(msg_id, build_body("Result", attrs))

    def answer(self, msg_id, message, attrs, node=""):
        with self.lock:
            oper_mode = None if self.oper_mode == "none" else self.oper_mode
            ack = self.ack_status
            offers = dict(self.offers)
        if msg_id == 0x1001:
            return self.result(0x1012, "State", "Ok", oper_mode)
        if message == "Result":
            return self.result(msg_id, attrs.get("Class", ""), ack)
        kinds = {0x1002: ("contents", "Contents Update", "Content ID"),
                 0x1004: ("schedule", "Schedule Update", "Schedule ID"),
                 0x1006: ("text", "Text Update", "Text ID")}
        if msg_id in kinds:
            kind, name, id_name = kinds[msg_id]
            # Each PC of a wall gets its own monitor id: an offer for its node comes first.
            offer = offers.get((kind, node.lower())) or offers.get((kind, ""))
            if offer is None:
                return self.result(0x1012, name, "Error", description="nothing offered")
            out = [(attr, offer.get(key, "")) for attr, key in
                   (("VMID", "vmid"), (id_name, "id"), ("Filename", "filename"))]
            if kind == "contents":
                out.append(("SceneNum", offer.get("scene", 0)))
            # A key offered as null is left out of the reply.
            out = [(a, int(v) if a == "SceneNum" else v) for a, v in out if v is not None]
            return frame(msg_id, build_body(name, out))
        return self.result(0x1012, message or "", "Ok")

    def command(self, line, udp):
        c = json.loads(line)
        cmd = c.get("cmd")
        if cmd == "quit":
            return False
        if cmd in ("udp", "burst"):
            msg_id = int(str(c["id"]), 0)
            body = b""
            if c.get("object"):
                body = build_body(c["object"], [(a[0], a[1] if len(a) > 1 else None) for a in c.get("attrs", [])])
            data = frame(msg_id, body)
            dest = (c["to"], int(c["port"]))
            count = int(c.get("count", 1))
            seconds = float(c.get("seconds", 0))
            start = time.monotonic()
            for i in range(count):
                if seconds > 0:
                    due = start + seconds * i / count
                    pause = due - time.monotonic()
                    if pause > 0:
                        time.sleep(pause)
                udp.sendto(data, dest)
        elif cmd == "raw":
            udp.sendto(bytes.fromhex(c["hex"]), (c["to"], int(c["port"])))
        elif cmd == "offer":
            with self.lock:
                self.offers[(c["kind"], str(c.get("node") or "").lower())] = c
        elif cmd == "set":
            with self.lock:
                if "oper_mode" in c:
                    self.oper_mode = c["oper_mode"]
                if "ack_status" in c:
                    self.ack_status = c["ack_status"]
                if "report_delay" in c:
                    self.report_delay = float(c["report_delay"])
            if self.downloads is not None:
                with self.downloads.lock:
                    if "rate" in c:
                        self.downloads.rate = int(c["rate"])
                    if "node_rate" in c:
                        self.downloads.node_rates[str(c["node_rate"][0]).upper()] = int(c["node_rate"][1])
                    if "fault" in c:
                        # A test fault of the download server for the next transfers.
                        self.downloads.args.fault = c["fault"] or None
                        self.downloads.faults_left = int(c.get("fault_count", 1)) if c["fault"] else 0
                        self.downloads.fault_file = c.get("fault_file") if c["fault"] else None
        else:
            raise ValueError("unknown command %r" % cmd)
        return True


def udp_listener(wall, sock):
    while True:
        try:
            data, peer = sock.recvfrom(65536)
        except OSError:
            return
        rec = describe(data, "udp", peer)[0]
        wall.log.write(rec)


def sniff(wall, port):
    """Logs every datagram that reaches the port (broadcasts included) as length and hex."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind(("0.0.0.0", port))
    while True:
        data, peer = sock.recvfrom(65536)
        wall.log.write({"via": "udp:%d" % port, "from": "%s:%d" % peer, "length": len(data), "hex": data.hex()})


def start_downloads(args, wall):
    """The download protocol, from the reference download server beside this file."""
    here = os.path.dirname(os.path.abspath(__file__))
    # Beside the programs both lie in one folder; in the source tree in sibling folders.
    sys.path.insert(0, os.path.join(here, "..", "downloadserver"))
    sys.path.insert(0, here)
    import downloadserver  # noqa: E402
    ns = argparse.Namespace(root=args.files, host=args.bind, port=args.download_port, events=None, fault=None,
                            fault_count=0, timeout=args.timeout, rate=args.rate)

    class State(downloadserver.State):
        """A test fault that only the transfers of one file name take, when one is named."""
        def __init__(self, a):
            super().__init__(a)
            self.fault_file = None
            self.current = threading.local()

        def take_fault(self):
            name = getattr(self.current, "name", "")
            with self.lock:
                if self.fault_file and name.rsplit("\\", 1)[-1] != self.fault_file:
                    return None
            return super().take_fault()

    class Handler(downloadserver.Handler):
        def transfer(self, state, sock, node, name, active):
            state.current.name = name
            return super().transfer(state, sock, node, name, active)

    srv = downloadserver.Server((args.bind, args.download_port), Handler)
    srv.state = State(ns)
    srv.state.on_transfer = wall.log.write
    wall.downloads = srv.state
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv.server_address[1]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bind", default="127.0.0.1", help="address the server listens and sends from")
    ap.add_argument("--control-port", type=int, default=51002)
    ap.add_argument("--download-port", type=int, default=51005)
    ap.add_argument("--files", help="folder of <id>/<file> served through the download protocol")
    ap.add_argument("--udp-port", type=int, default=0, help="port requests are sent from (and logged at)")
    ap.add_argument("--log", help="file of JSON lines, one per message received")
    ap.add_argument("--oper-mode", default="Signage", help='"Signage", "Scene Control" or "none"')
    ap.add_argument("--ack-status", default="Ok")
    ap.add_argument("--timeout", type=float, default=60.0)
    ap.add_argument("--rate", type=int, default=0, help="download rate in bytes a second per transfer (0: none)")
    ap.add_argument("--sniff-port", type=int, action="append", default=[],
                    help="also log every datagram reaching this port (repeatable)")
    args = ap.parse_args()

    wall = WallServer(args)
    tcp = TcpServer((args.bind, args.control_port), ControlHandler)
    tcp.wall = wall
    threading.Thread(target=tcp.serve_forever, daemon=True).start()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    udp.bind((args.bind, args.udp_port))
    threading.Thread(target=udp_listener, args=(wall, udp), daemon=True).start()
    for port in args.sniff_port:
        threading.Thread(target=sniff, args=(wall, port), daemon=True).start()
    download = start_downloads(args, wall) if args.files else 0
    print("READY control=%d download=%d" % (tcp.server_address[1], download), flush=True)
    quit = False
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            if not wall.command(line, udp):
                quit = True
                break
            print("ok", flush=True)
        except Exception as e:  # a bad command is answered, never fatal
            print("fail %s" % e, flush=True)
    if not quit:
        # Without commands (stdin closed) the server serves until it is signalled.
        threading.Event().wait()
    tcp.shutdown()


if __name__ == "__main__":
    main()
