"""The board side of the host's file requests (T_RPC), numbering its serials."""
from boardsim import RpcRequest

from .waits import scaled

O_RDONLY = 1


class BoardRpc:
    def __init__(self, sim):
        self.sim = sim
        self.serial = 0

    def __call__(self, method, **fields):
        self.serial += 1
        resp = self.sim.call_rpc(RpcRequest(method=method, serial=self.serial, **fields), timeout=scaled(10))
        assert resp.serial == self.serial
        return resp

    def listing(self, path):
        """The names dir_open and dir_read give, in their order."""
        d = self("dir_open", path=path)
        assert d.status == 0, d.message
        names = []
        while (e := self("dir_read", handle=d.handle)).data:
            names.append(e.data.decode())
        assert self("dir_close", handle=d.handle).status == 0
        return names

    def read_all(self, path):
        """A file's whole content, read as the board does, 64 KiB at a time."""
        f = self("open", path=path, flags=O_RDONLY)
        assert f.status == 0, f.message
        data = b""
        while chunk := self("read", handle=f.handle, length=65536).data:
            data += chunk
        assert self("close", handle=f.handle).status == 0
        return data


def requests_while_acting(rpc, actor, requests, rounds):
    """The replies to requests, (what, method, fields) each, asked rounds times over while actor is at work: a
    process that prints "ready", acts until its standard input ends, then prints how often it acted. As many
    requests as asked, however busy the machine, each meeting whatever the actor left then. (replies, acts)."""
    assert actor.stdout.readline() == "ready\n"
    replies = [(what, rpc(method, **fields)) for _ in range(rounds) for what, method, fields in requests]
    actor.stdin.close()
    acts = int(actor.stdout.readline())
    assert actor.wait() == 0
    return replies, acts
