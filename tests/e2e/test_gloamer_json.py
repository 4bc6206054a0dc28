"""The network units' JSON documents through the real binary against a loopback HTTP server: bodies up to the
4 MiB cap parse whatever their shape, two units hold large documents at once, the pool the documents share
refuses one parse with one line and gets its memory back, and the parse keeps every rule of the queries."""
import pytest

from framework import scaled, wait_until
from test_gloamer import padded, seed, start
from test_gloamer_hostile import memory_kb, shut_down
import test_gloamer_network
from test_gloamer_network import CAP, net, net_status, open_unit, parse, query, ready

ZEROS = b"[" + b"0," * 1999999 + b"0]"  # 2 million zeros: the most values for the least text
assert len(ZEROS) <= CAP

web = test_gloamer_network.web  # the loopback HTTP server, as a fixture here too


def rows(size):
    """An array of small rows like [12,"s12",{"a":12,"b":"t12"}], just within size bytes; and its last index."""
    out, k = [], 0
    length = 1
    while True:
        row = f'[{k},"s{k}",{{"a":{k},"b":"t{k}"}}]'.encode()
        if length + len(row) + 1 > size:
            return b"[" + b",".join(out) + b"]", k - 1
        out.append(row)
        length += len(row) + 1
        k += 1


def session(cordel_bin, insim, tmp_path):
    state = tmp_path / "state"
    seed(state)
    sim = insim("tcp")
    return start(cordel_bin, sim, state), sim


def parse_errors(c):
    return [line for line in c.stderr.decode(errors="replace").splitlines() if "JSON parse error" in line]


def test_two_million_zeros_parse_and_the_last_one_answers(cordel_bin, insim, tmp_path, web):
    web.docs["/zeros"] = ZEROS
    c, sim = session(cordel_bin, insim, tmp_path)
    assert parse(sim, 1, web.url("/zeros"), timeout=30) == 1, parse_errors(c)
    assert query(sim, 1, "1999999") == padded("0\n", 16)
    assert query(sim, 1, "/0/") == padded("0\n", 16)
    assert query(sim, 1, "2000000") == bytes(16), "past the end: nothing"
    assert net_status(sim, 1) == 136
    assert parse_errors(c) == []
    shut_down(c, sim)


def test_two_units_hold_ordinary_4_mib_documents_at_once(cordel_bin, insim, tmp_path, web):
    doc, last = rows(CAP)
    web.docs["/rows"] = doc
    web.docs["/more"] = doc.replace(b'"t', b'"u')
    c, sim = session(cordel_bin, insim, tmp_path)
    assert parse(sim, 1, web.url("/rows"), timeout=30) == 1, parse_errors(c)
    assert parse(sim, 2, web.url("/more"), timeout=30) == 1, parse_errors(c)
    for unit, b in ((1, "t"), (2, "u")):
        assert query(sim, unit, f"{last}/2/b", 32) == padded(f"{b}{last}\n", 32)
        assert query(sim, unit, f"{last}/0") == padded(f"{last}\n", 16)
        assert query(sim, unit, "0/1") == padded("s0\n", 16)
    shut_down(c, sim)


@pytest.mark.serial  # measures the process's memory
def test_a_parse_past_the_pool_is_one_144_and_one_line_and_memory_comes_back(cordel_bin, insim, tmp_path, web):
    web.docs["/zeros"] = ZEROS
    web.docs["/small"] = b'{"small":true}'
    c, sim = session(cordel_bin, insim, tmp_path)
    assert ready(sim, 1, timeout=scaled(5)) == b"\x01"
    before = memory_kb(c.proc.pid, "VmRSS")

    # A tree of 2 million zeros takes about 20 MB: three fit in the pool's 64 MiB, the fourth does not.
    for unit in (1, 2, 3):
        assert parse(sim, unit, web.url("/zeros"), timeout=30) == 1, f"unit {unit}: {parse_errors(c)}"
    assert parse(sim, 4, web.url("/zeros"), timeout=30) == 144
    c.wait_log("[gloamer] NET[4] JSON parse error: JSON document needs more than ")
    assert len(parse_errors(c)) == 1, parse_errors(c)
    assert query(sim, 3, "1999999") == padded("0\n", 16), "the others keep theirs"
    assert parse(sim, 4, web.url("/small")) == 1, "nothing of the refused parse stays counted"
    net(sim, 4, 0xFC, 1)
    grown_mb = (memory_kb(c.proc.pid, "VmHWM") - before) / 1024
    # Four bodies of 4 MiB and the pool's 64 MiB (three trees of 20 MB and what the refused parse took): about 82 MB.
    assert grown_mb < 104, f"cordel grew by {grown_mb:.0f} MB"

    # Each way a unit gives its tree back makes room for unit 4's, which then gives its own back.
    steps = [
        ("a close", 1, lambda: net(sim, 1, 0x43)),
        ("a parser mode change", 2, lambda: net(sim, 2, 0xFC, 1)),
        ("an open", 3, lambda: open_unit(sim, 3, web.url("/small"))),
        ("a new parse of a small document", 1, lambda: parse(sim, 1, web.url("/small"))),
    ]
    for what, unit, step in steps:
        step()
        assert parse(sim, 4, web.url("/zeros"), timeout=30) == 1, f"after {what}: {parse_errors(c)}"
        assert query(sim, 4, "1999999") == padded("0\n", 16)
        net(sim, 4, 0xFC, 1)
        assert parse(sim, unit, web.url("/zeros"), timeout=30) == 1, f"unit {unit} again after {what}"
    assert len(parse_errors(c)) == 1, parse_errors(c)
    assert c.running()
    shut_down(c, sim)


def test_queries_keep_their_rules(cordel_bin, insim, tmp_path, web):
    fffd = "\ufffd".encode()
    deep_ok = b"[" * 512 + b"7" + b"]" * 512
    web.docs["/doc"] = (b'\xef\xbb\xbf {"k":1,"x":[1,2],"k":{"n":-0.50e+3},"big":123456789012345678901234567890,'
                        b'"Key":"exact","key":"other","esc":"a\\n\\u00e9\\ud83d\\ude00\\ud800",'
                        b'"f5":"\xf5\x80\x80\x80","bad":"\xc0\x80\xff","t":true,"z":null} trailing {')
    web.docs["/deep"] = deep_ok
    web.docs["/deeper"] = b"[" + deep_ok + b"]"
    c, sim = session(cordel_bin, insim, tmp_path)
    assert parse(sim, 1, web.url("/doc")) == 1, parse_errors(c)
    cases = [
        ("k/n", b"-0.50e+3\n"),  # numbers as written, the last of repeated keys
        ("K/N", b"-0.50e+3\n"),
        ("big", b"123456789012345678901234567890\n"),
        ("Key", b"exact\n"),
        ("key", b"other\n"),
        ("KEY", None),  # either spelling when none matches exactly
        ("esc", "a\n\u00e9\U0001F600\ufffd\n".encode()),
        ("f5", fffd * 4 + b"\n"),
        ("bad", fffd * 3 + b"\n"),
        ("t", b"true\n"),
        ("z", b""),
        ("x/1", b"2\n"),
        ("x", b""),
    ]
    for path, want in cases:
        got = query(sim, 1, path, 32)
        if want is None:
            assert got in (padded("exact\n", 32), padded("other\n", 32)), path
        else:
            assert got == want + bytes(32 - len(want)), path
    assert parse(sim, 2, web.url("/deep")) == 1
    assert query(sim, 2, "0/" * 100) == bytes(16), "a list a hundred levels down"
    assert parse(sim, 3, web.url("/deeper")) == 144
    c.wait_log("[gloamer] NET[3] JSON parse error: JSON nested deeper than 512 levels")
    wait_until(lambda: len(parse_errors(c)) == 1, what="one parse error", seen=lambda: parse_errors(c))
    shut_down(c, sim)
