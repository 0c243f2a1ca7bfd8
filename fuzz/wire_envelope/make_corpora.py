#!/usr/bin/env python3
"""Writes the seed corpora of the wire_* fuzz targets from the wire formats:
python3 fuzz/wire_envelope/make_corpora.py"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
FUZZ = os.path.dirname(HERE)
KEY = bytes([0x11, 0x22, 0x33, 0x44])
DECL = '<?xml version="1.0" encoding="utf-8"?>'


def scramble(body):
    out = bytearray(body)
    for i in range(len(out) - len(out) % 4):
        out[i] ^= KEY[i % 4]
    return bytes(out)


def frame(msg_id, body):
    if (msg_id & 0xF000) == 0x1000:
        body = scramble(body)
    return (b"QRTA" + bytes([2, 2, 0, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E]) + struct.pack("<HH", msg_id, len(body)) +
            struct.pack("<II", 0x01DB2C3D, 0x4E5F6071) + body)


def wall(message, attrs):
    return (DECL + '<tilora><object name="Tilora Management"><object name="%s">%s</object></object></tilora>'
            % (message, attrs)).encode("utf-16-le")


def attr(name, value, cdata=False, kind="string"):
    v = "<![CDATA[%s]]>" % value if cdata else value
    return '<attribute type="%s" name="%s">%s</attribute>' % (kind, name, v)


WALL = {
    0x1001: wall("State", attr("Schedule ID", "S1", True) + attr("Content ID", "C1", True) + attr("Text ID", "T1", True)
                 + attr("Scene No", "2", kind="integer") + '<attribute name="Signage"/>'),
    0x1002: wall("Contents Update", attr("VMID", "VM001") + attr("Content ID", "C1") + attr("Filename", "a&b.tll", True)
                 + attr("SceneNum", "3", kind="integer")),
    0x1004: wall("Schedule Update", attr("VMID", "VM001") + attr("Schedule ID", "S1") + attr("Filename", "s.xml", True)),
    0x1005: wall("Schedule Cancel", attr("ID", "S1")),
    0x1006: wall("Text Update", attr("VMID", "VM001") + attr("Text ID", "T1") + attr("Filename", "t.tlx", True)),
    0x1010: wall("Play Contents", attr("VMID", "VM001", True) + attr("Content ID", "C1", True)
                 + attr("Filename", "a.tll", True) + attr("SceneNum", "0", kind="integer")),
    0x1011: wall("Stop Play", attr("Type", "Content", True) + attr("ID", "C1", True)),
    0x1012: wall("Result", attr("Class", "Contents Update", True) + attr("Status", "Ok", True)
                 + attr("OperMode", "Scene Control", True)),
    0x1013: wall("Play Idle Content", attr("Filename", "idle.tll", True)),
}
WALL_IDS = [0x1001, 0x1002, 0x1004, 0x1005, 0x1006, 0x1010, 0x1011, 0x1012, 0x1013, 0x1FFF]

HEARTBEAT = (DECL + '<programwatcher><object name="Heartbeat"><object name="ClientApp">'
             '<attribute type="string" name="AppName">TlPlayer</attribute></object></object></programwatcher>'
             ).encode("utf-16-le")


def screen_position(mcid):
    return struct.pack("<hhi4f4i", mcid, 1, 255, 0.0, 0.0, 1920.0, 1080.0, 0, 0, 1920, 1080)


def scene_head(vmid="VM001", scene=1):
    return vmid.encode("utf-16-le")[:10].ljust(10, b"\0") + struct.pack("<h", scene)


MOVE = scene_head() + screen_position(1) + screen_position(2)
TARGET = scene_head(scene=4)


def corvex(body, cmd="REQ"):
    return (cmd.encode("utf-16-le")[:6].ljust(6, b"\0") + b"11111111-2222-3333-4444-555555555555" +
            struct.pack("<iHHH", len(body), 0, 0, 0) + body)


def write(target, name, data):
    folder = os.path.join(FUZZ, target, "corpus")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


for msg_id, body in WALL.items():
    write("wire_envelope", "wall_%04x" % msg_id, frame(msg_id, body))
    write("wire_tilora", "body_%04x" % msg_id, bytes([WALL_IDS.index(msg_id)]) + body)
write("wire_envelope", "heartbeat_5002", frame(0x5002, HEARTBEAT))
write("wire_envelope", "move_3003", frame(0x3003, MOVE))
write("wire_envelope", "scene_3004", frame(0x3004, TARGET))
write("wire_envelope", "log_4001", frame(0x4001, bytes(range(40))))
write("wire_envelope", "header_only_6001", frame(0x6001, b""))
write("wire_watcher", "heartbeat_5002", bytes([1]) + HEARTBEAT)
write("wire_watcher", "heartbeat_as_1001", bytes([3]) + HEARTBEAT)
write("wire_scenectrl", "move_3003", bytes([3]) + MOVE)
write("wire_scenectrl", "move_partial_3005", bytes([5]) + MOVE[:-7])
write("wire_scenectrl", "scene_3004", bytes([4]) + TARGET)
write("wire_corvex", "text_command", corvex("<play/>".encode("utf-16-le")))
write("wire_corvex", "empty", corvex(b""))
write("wire_corvex", "long_body", corvex(bytes(range(256)) * 48))


def family(root, group, message, attrs):
    return (DECL + '<%s><object name="%s"><object name="%s">%s</object></object></%s>'
            % (root, group, message, attrs, root)).encode("utf-16-le")


TASKS = ('<object name="Task">' + attr("index", "1") + attr("type", "RemoteCopy") + attr("Task ID", "T1")
         + attr("Param 1", "a.zip") + '</object>')
write("wire_jobagent", "register", bytes([2]) + family("jobagent", "Job Management", "Register",
      attr("Tilora Agent Port", "51004", kind="integer") + attr("Job Group IP", "239.1.1.1")))
write("wire_jobagent", "state", bytes([3]) + family("jobagent", "Job Management", "State",
      attr("Client IP", "10.0.0.5") + attr("TlAgent Status", "false", kind="bool")))
write("wire_jobagent", "job", bytes([5]) + family("jobagent", "Job Management", "JobProcess",
      attr("Job ID", "J1") + TASKS))
write("wire_jobagent", "device", bytes([4]) + (DECL + '<jobagent><object name="Device Information">'
      '<object name="System"><attribute type="string" name ="ComputerName">PC</attribute>'
      '<object name="LocalDisk">' + attr("DriveCharacter", "C") + '</object></object>'
      '<object name="Application">' + attr("AppName", "x") + attr("AppVersion", "1") + '</object>'
      '</object></jobagent>').encode("utf-16-le"))
write("wire_quorvel", "register", bytes([2]) + family("quorvel", "Quorvel Management", "Register",
      attr("Quorvel Group IP", "239.1.1.1") + attr("Quorvel Group Port", "5000", kind="integer")))
write("wire_quorvel", "job", bytes([5]) + family("quorvel", "Job Management", "JobProcess",
      attr("Job ID", "J1") + TASKS))
write("wire_quorvel", "control", bytes([7]) + (DECL + '<quorvel>  <object name="Stream Control">    '
      '<attribute type="string" name="vmid">VM001</attribute>  </object></quorvel>\n').encode("utf-16-le") + b"\0\0")
write("wire_streamrepeater", "device", bytes([7]) + (DECL + '<streamrepeater><object name="Device Information">'
      '<object name="System">' + attr("Name", "SR") + attr("IPAddress", "10.0.0.2") + '</object>'
      '<object name="IP Camera">' + attr("IPCamID", "C1") + '</object></object></streamrepeater>').encode("utf-16-le"))
write("wire_streamrepeater", "result", bytes([5]) + family("streamrepeater", "Job Management", "Result",
      attr("Class", "Job") + attr("Status", "Ok")))


def mobile(msg_id, body):
    return (b"QRVB" + bytes([1, 0, 0, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E]) + struct.pack("<III", len(body), 0x01DB2C3D,
            0x4E5F6071) + struct.pack("<H", msg_id) + body)


def mobile_body(inner):
    return (DECL + '<mobile><object name="MobileProtocol">%s</object></mobile>' % inner).encode("utf-16-le")


write("wire_mobile", "connect_9001", mobile(0x9001, mobile_body(
    '<object name="Connect Info">' + attr("ID", "admin", True) + attr("Password", "pw", True) + '</object>')))
write("wire_mobile", "delete_9010", mobile(0x9010, mobile_body(
    '<object name="Contents Delete"><object name="Contents Type">' + attr("Type", "Image") + '</object>'
    '<object name="Contents Info">' + attr("Name", "a.png") + attr("ID", "1") + '</object></object>')))
write("wire_mobile", "add_9011", mobile(0x9011, mobile_body(
    '<object name="Contents Add"><object name="Contents Info">' + attr("Type", "T") + attr("Name", "N")
    + attr("ID", "I") + '</object></object>')))
write("wire_mobile", "wall_1001", mobile(0x1001, scramble(WALL[0x1001])))
write("wire_mobile", "header_only", mobile(0x9002, b""))
