#!/usr/bin/env python3
"""Writes the signage player's 687,224-byte playlist record from a JSON description.

Written from the record's offset table alone, as an independent peer of the reader.
Usage: playlist_writer.py <items.json> <out.bin>
JSON: {"count": n (optional, defaults to the number of items), "items": [{"path", "guid",
"play", "in": {...} or null, "out": {...} or null, "raw_path_units": n (optional: fill
the path field with n 'A' units and no terminator)}]}; an effect is {"name", "duration",
"option", "step", "direction", "div"}.
"""
import json
import struct
import sys

RECORD = 687224
HEAD = 24
ITEM = 3436


def wide(text, size):
    data = text.encode("utf-16-le")
    if len(data) > size - 2:
        raise ValueError("text does not fit its field")
    return data + b"\0" * (size - len(data))


def effect(e):
    if not e:
        return b"\0" * 540
    return wide(e["name"], 520) + struct.pack(
        "<5i", e["duration"], e["option"], e["step"], e["direction"], e["div"])


def item(it):
    if "raw_path_units" in it:
        path = ("A" * it["raw_path_units"]).encode("utf-16-le")
        path += b"\0" * (1040 - len(path))
    else:
        path = wide(it["path"], 1040)
    body = path + wide(it.get("guid", ""), 244) + struct.pack("<i", it.get("play", 0))
    body += effect(it.get("in")) + effect(it.get("out"))
    body += struct.pack("<2i", 1 if it.get("in") else 0, 1 if it.get("out") else 0)
    body += b"\0" * 1060
    assert len(body) == ITEM
    return body


def main():
    desc = json.load(open(sys.argv[1]))
    items = desc["items"]
    count = desc.get("count", len(items))
    out = bytearray(RECORD)
    out[8:12] = struct.pack("<i", count)
    for i, it in enumerate(items[:200]):
        at = HEAD + i * ITEM
        out[at:at + ITEM] = item(it)
    open(sys.argv[2], "wb").write(bytes(out))


if __name__ == "__main__":
    main()
