"""The tunnel module: P_GLOAMER bytes collected in order, requests sent in pieces of at most 512."""
import socket

import pytest

import boardsim as bs
from boardsim.gloamer import gloamer_pending, gloamer_sizes, read_gloamer, send_gloamer


def host_side(sim):
    host, port = sim.wire[len("tcp://"):].rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=5)
    sim.wait_connection()
    return s


def frames_from(s, want):
    d, msgs = bs.Deframer(), []
    while len(msgs) < want:
        data = s.recv(4096)
        assert data, "link closed"
        msgs += [bs.decode_frame(f, True) for kind, f in d.feed(data) if kind == "frame"]
    return msgs


def test_collects_the_hosts_bytes_across_messages(insim):
    sim = insim("tcp")
    s = host_side(sim)
    for part in (b"FUJ", b"INET", b"\x01\x02"):
        s.sendall(bs.encode_frame(bytes([bs.P_GLOAMER]) + part, True) + b"\x00")
    assert read_gloamer(sim, 7) == b"FUJINET"
    assert read_gloamer(sim, 2) == b"\x01\x02"
    assert gloamer_sizes(sim) == [3, 4, 2]
    assert gloamer_pending(sim) == b""
    with pytest.raises(bs.Timeout):
        read_gloamer(sim, 1, timeout=0.2)
    s.close()


def test_sends_requests_in_pieces(insim):
    sim = insim("tcp")
    s = host_side(sim)
    data = bytes(range(256)) * 5
    send_gloamer(sim, data)
    msgs = frames_from(s, 3)
    assert [m[0] for m in msgs] == [bs.P_GLOAMER] * 3
    assert [len(m) - 1 for m in msgs] == [512, 512, 256]
    assert b"".join(m[1:] for m in msgs) == data
    send_gloamer(sim, b"\xd2\x00\x00\x00\x01", chunk=2)
    assert [m[1:] for m in frames_from(s, 3)] == [b"\xd2\x00", b"\x00\x00", b"\x01"]
    s.close()
