#!/usr/bin/python3
"""A scriptable TNFS server for the client's tests, on 127.0.0.1 only.

Serves the files below --root over UDP and TCP on one port, prints the port
on its first line of output, and appends one JSON line per request it takes
to --log. Faults are switched on by flags.
"""

import argparse
import fnmatch
import json
import os
import socket
import stat
import struct
import sys
import threading
import time

EOF = 0x21
ENOENT = 0x02
ENOSYS = 0x16


class Generated:
    """Made-up file names, count of them (-1: without end), taken by index."""

    def __init__(self, count, prefix):
        self.count, self.prefix = count, prefix

    def __len__(self):
        return self.count if self.count >= 0 else 1 << 62

    def __getitem__(self, i):
        if isinstance(i, slice):
            return [self[k] for k in range(*i.indices(len(self)))]
        return f"{self.prefix}{i:07d}.dsk"


class Session:
    def __init__(self, args):
        self.args = args
        self.files = {}
        self.dirs = {}
        self.next_handle = 1
        self.dropped = {}
        self.lock = threading.Lock()

    def path(self, raw):
        rel = raw.decode("latin-1").lstrip("/")
        full = os.path.normpath(os.path.join(self.args.root, rel))
        if not (full == self.args.root or full.startswith(self.args.root + os.sep)):
            return None
        return full

    def handle(self):
        h = self.next_handle
        self.next_handle = (self.next_handle + 1) % 256 or 1
        return h

    def entries(self, full, pattern):
        if self.args.generate:
            return Generated(self.args.generate, self.args.generate_prefix)
        if self.args.long_name:
            return ["n" * 2000]
        names = sorted(os.listdir(full))
        if pattern:
            names = [n for n in names if os.path.isdir(os.path.join(full, n)) or fnmatch.fnmatch(n, pattern)]
        return [".", ".."] + names

    def answer(self, cmd, data, over_tcp):
        """Returns (status, payload) or None for no reply."""
        a = self.args
        if cmd == 0x00:
            return 0, struct.pack("<HH", 0x0102, 1000)
        if cmd == 0x01:
            return 0, b""
        if cmd == 0x10:
            full = self.path(data.split(b"\0")[0])
            if full is None or not os.path.isdir(full):
                return ENOENT, b""
            h = self.handle()
            self.dirs[h] = [self.entries(full, ""), 0, full]
            return 0, bytes([h])
        if cmd == 0x11:
            d = self.dirs.get(data[0])
            if d is None:
                return ENOENT, b""
            if d[1] >= len(d[0]):
                return EOF, b""
            name = d[0][d[1]]
            d[1] += 1
            return 0, name.encode() + b"\0"
        if cmd == 0x12:
            self.dirs.pop(data[0], None)
            return 0, b""
        if cmd == 0x17:
            if a.no_opendirx:
                return ENOSYS, b""
            rest = data[4:].split(b"\0")
            pattern, path = rest[0].decode(), rest[1]
            full = self.path(path)
            if full is None or not os.path.isdir(full):
                return ENOENT, b""
            h = self.handle()
            names = self.entries(full, pattern)
            self.dirs[h] = [names, 0, full]
            return 0, bytes([h]) + struct.pack("<H", min(len(names), 0xFFFF))
        if cmd == 0x18:
            d = self.dirs.get(data[0])
            if d is None:
                return ENOENT, b""
            names, pos, full = d
            if pos >= len(names) or a.readdirx_eof_first:
                return EOF, b""
            batch = names[pos:pos + a.batch]
            d[1] = pos + len(batch)
            last = d[1] >= len(names)
            out = bytes([len(batch), 1 if last else 0]) + struct.pack("<H", pos & 0xFFFF)
            for n in batch:
                if a.generate:
                    out += bytes([0]) + struct.pack("<III", 256, 0, 0) + n.encode() + b"\0"
                    continue
                st = os.stat(full if a.long_name else os.path.join(full, n))
                flags = 1 if stat.S_ISDIR(st.st_mode) else 0
                out += bytes([flags]) + struct.pack("<III", st.st_size, int(st.st_mtime), int(st.st_ctime))
                out += n.encode() + b"\0"
            return 0, out
        if cmd == 0x24:
            full = self.path(data.split(b"\0")[0])
            if full is None or not os.path.exists(full):
                return ENOENT, b""
            if a.no_stat:
                return ENOSYS, b""
            st = os.stat(full)
            out = struct.pack("<HHHIIII", st.st_mode & 0xFFFF, 0, 0, st.st_size, int(st.st_atime),
                              int(st.st_mtime), int(st.st_ctime))
            if over_tcp and a.stat_names:
                out += b"user\0group\0"
            return 0, out
        if cmd == 0x29:
            flags, _mode = struct.unpack("<HH", data[:4])
            full = self.path(data[4:].split(b"\0")[0])
            if full is None or not os.path.isfile(full):
                return ENOENT, b""
            h = self.handle()
            self.files[h] = [open(full, "r+b" if flags & 2 else "rb"), full]
            return 0, bytes([h])
        if cmd == 0x23:
            f = self.files.pop(data[0], None)
            if f:
                f[0].close()
            return 0, b""
        if cmd == 0x25:
            f = self.files.get(data[0])
            if f is None:
                return ENOENT, b""
            (off,) = struct.unpack("<I", data[2:6])
            f[0].seek(off)
            return 0, struct.pack("<I", off)
        if cmd == 0x21:
            f = self.files.get(data[0])
            if f is None:
                return ENOENT, b""
            (count,) = struct.unpack("<H", data[1:3])
            chunk = f[0].read(count)
            if not chunk:
                return EOF, b""
            claimed = len(chunk)
            if a.short_read:
                chunk = chunk[:a.short_read]
            return 0, struct.pack("<H", claimed) + chunk
        if cmd == 0x22:
            f = self.files.get(data[0])
            if f is None:
                return ENOENT, b""
            (count,) = struct.unpack("<H", data[1:3])
            body = data[3:3 + count]
            if a.short_write:
                body = body[:a.short_write]
            f[0].write(body)
            f[0].flush()
            return 0, struct.pack("<H", len(body))
        return ENOSYS, b""

    def take(self, req, over_tcp, log):
        """Returns the reply bytes, or None to stay silent."""
        conn, seq, cmd = req[0:2], req[2], req[3]
        with self.lock:
            log({"seq": seq, "cmd": cmd, "tcp": over_tcp, "len": len(req), "conn": conn[0] | conn[1] << 8})
            left = self.dropped.get(cmd, self.args.drop if cmd == self.args.drop_cmd else 0)
            if not over_tcp and left > 0:
                self.dropped[cmd] = left - 1
                return None
            if cmd == 0x18 and self.args.readdirx_delay:
                time.sleep(self.args.readdirx_delay)
            status, payload = self.answer(cmd, req[4:], over_tcp)
            if cmd == 0x00 and status == 0:
                conn = b"\x34\x12"
            if over_tcp and cmd == self.args.wrong_seq_cmd:
                seq = (seq + 1) % 256
            reply = conn + bytes([seq, cmd, status]) + payload
            if not over_tcp and self.args.stale_first and cmd == self.args.drop_cmd:
                return [bytes([conn[0], conn[1], (seq - 1) % 256, cmd, 0]) + payload, reply]
            return [reply]


def tcp_request(conn, buf):
    """Reads one request from a TCP stream; TNFS has no length field, so the
    request length is known from the command, as the client knows replies."""
    def need(n):
        while len(buf) < n:
            chunk = conn.recv(65536)
            if not chunk:
                raise EOFError
            buf.extend(chunk)

    def upto_zeros(start, count):
        pos = start
        for _ in range(count):
            while True:
                need(pos + 1)
                z = buf.find(b"\0", pos)
                if z >= 0:
                    pos = z + 1
                    break
                need(len(buf) + 1)
        return pos

    need(4)
    cmd = buf[3]
    if cmd == 0x00:
        end = upto_zeros(6, 3)
    elif cmd in (0x01,):
        end = 4
    elif cmd in (0x10, 0x24):
        end = upto_zeros(4, 1)
    elif cmd in (0x11, 0x12, 0x23):
        end = 5
    elif cmd == 0x17:
        end = upto_zeros(8, 2)
    elif cmd == 0x18:
        end = 6
    elif cmd == 0x29:
        end = upto_zeros(8, 1)
    elif cmd == 0x25:
        end = 10
    elif cmd == 0x21:
        end = 7
    elif cmd == 0x22:
        need(7)
        end = 7 + struct.unpack("<H", bytes(buf[5:7]))[0]
    else:
        end = len(buf)
    need(end)
    req = bytes(buf[:end])
    del buf[:end]
    return req


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--no-tcp", action="store_true")
    p.add_argument("--no-opendirx", action="store_true")
    p.add_argument("--readdirx-eof-first", action="store_true")
    p.add_argument("--batch", type=int, default=3)
    p.add_argument("--readdirx-delay", type=float, default=0, help="seconds each extended-listing batch comes late")
    p.add_argument("--long-name", action="store_true", help="list one entry with a 2000-byte name")
    p.add_argument("--generate", type=int, default=0, help="list this many made-up files (-1: never end)")
    p.add_argument("--generate-prefix", default="e", help="what the made-up names begin with")
    p.add_argument("--no-stat", action="store_true")
    p.add_argument("--stat-names", action="store_true")
    p.add_argument("--drop", type=int, default=0, help="datagrams of --drop-cmd to ignore")
    p.add_argument("--drop-cmd", type=lambda s: int(s, 0), default=-1)
    p.add_argument("--stale-first", action="store_true", help="answer --drop-cmd first with an old sequence number")
    p.add_argument("--wrong-seq-cmd", type=lambda s: int(s, 0), default=-1, help="TCP replies with the next sequence number")
    p.add_argument("--short-read", type=int, default=0)
    p.add_argument("--short-write", type=int, default=0)
    args = p.parse_args()
    args.root = os.path.realpath(args.root)

    logf = open(args.log, "a", buffering=1)
    log_lock = threading.Lock()

    def log(rec):
        with log_lock:
            logf.write(json.dumps(rec) + "\n")

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tcp = None
    while True:
        udp.bind(("127.0.0.1", 0))
        port = udp.getsockname()[1]
        if args.no_tcp:
            break
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            tcp.bind(("127.0.0.1", port))
            break
        except OSError:
            tcp.close()
            udp.close()
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sessions = {}

    def udp_loop():
        while True:
            req, peer = udp.recvfrom(4096)
            if len(req) < 4:
                continue
            s = sessions.setdefault(peer, Session(args))
            for r in s.take(req, False, log) or []:
                udp.sendto(r, peer)

    def tcp_conn(conn):
        s = Session(args)
        buf = bytearray()
        try:
            while True:
                req = tcp_request(conn, buf)
                for r in s.take(req, True, log) or []:
                    conn.sendall(r)
        except (EOFError, OSError):
            pass
        conn.close()

    def tcp_loop():
        while True:
            conn, _ = tcp.accept()
            threading.Thread(target=tcp_conn, args=(conn,), daemon=True).start()

    threading.Thread(target=udp_loop, daemon=True).start()
    if tcp:
        tcp.listen(8)
        threading.Thread(target=tcp_loop, daemon=True).start()
    print(port, flush=True)
    sys.stdin.read()  # runs until the test closes our input


if __name__ == "__main__":
    main()
