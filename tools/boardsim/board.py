"""The board's own state and its answers to the host's verbs."""

from dataclasses import dataclass, field

from .extensions import RESTART_HOOKS, TCL_COMMANDS, VERB_HANDLERS
from .messages import RAM_CHUNK, RAM_SIZE
from .records import RpcResponse


DEFAULT_LABEL = "p=1,b=boardsim,v=1,id=sim,name=sim"
VERBS = ("ping", "get-label", "set-label", "get-ram", "put-ram", "inject", "type", "restart", "boot-pak",
         "reformat")


@dataclass
class Board:
    """The board's own state and its answers to the host's verbs."""
    label: bytes = DEFAULT_LABEL.encode()
    ram: bytearray = field(default_factory=lambda: bytearray(RAM_SIZE))
    inject_status: int = 0
    inject_data: bytes = b""
    inject_message: str = ""
    type_status: int = 0
    type_message: str = ""
    no_reply: set = field(default_factory=set)
    boot_modes: list = field(default_factory=list)
    boot_paks: list = field(default_factory=list)     # (path, flags, data) of each boot-pak
    reformats: int = 0
    refuse: dict = field(default_factory=dict)        # verb -> (status, message)
    label_echo: bytes = None                          # set-label echoes this instead, when set
    typed: bytearray = field(default_factory=bytearray)
    ext: dict = field(default_factory=dict)           # state of the feature modules, by module

    def answer(self, req):
        """The reply to one request, or None when this verb is set not to reply."""
        if req.method in self.no_reply:
            return None
        resp = RpcResponse(serial=req.serial)
        if req.method in self.refuse:
            resp.status, resp.message = self.refuse[req.method]
            return resp
        if req.method in VERB_HANDLERS:
            VERB_HANDLERS[req.method](self, req, resp)
            return resp
        if req.method not in VERBS:
            resp.status, resp.message = 1, f"unknown method {req.method!r}"
            return resp
        if req.method in self.refuse:
            resp.status, resp.message = self.refuse[req.method]
            return resp
        getattr(self, "verb_" + req.method.replace("-", "_"))(req, resp)
        return resp

    def verb_ping(self, req, resp):
        resp.data = req.data

    def verb_get_label(self, req, resp):
        resp.data = self.label

    def verb_set_label(self, req, resp):
        self.label = bytes(req.data)
        resp.data = self.label if self.label_echo is None else self.label_echo

    def _range(self, req, length, resp):
        if req.offset < 0 or length < 0 or length > RAM_CHUNK:
            resp.status = 1
            resp.message = f"bad range: offset={req.offset} length={length}"
            return False
        return True

    def verb_get_ram(self, req, resp):
        if self._range(req, req.length, resp):
            # A read at or past the end of RAM comes back short (or empty).
            resp.data = bytes(self.ram[req.offset:req.offset + req.length])

    def verb_put_ram(self, req, resp):
        if not self._range(req, len(req.data), resp):
            return
        if req.offset + len(req.data) > len(self.ram):
            resp.status = 1
            resp.message = f"put-ram past the end of RAM: offset={req.offset} length={len(req.data)}"
            return
        self.ram[req.offset:req.offset + len(req.data)] = req.data

    def verb_inject(self, req, resp):
        line = bytes(req.data).decode("latin-1").strip()
        if line in TCL_COMMANDS:
            TCL_COMMANDS[line](self, req, resp)
            return
        resp.status, resp.data, resp.message = self.inject_status, self.inject_data, self.inject_message

    def verb_type(self, req, resp):
        resp.status, resp.message = self.type_status, self.type_message
        if resp.status == 0:
            self.typed += req.data

    def verb_restart(self, req, resp):
        if len(req.data) != 4:
            resp.status = 1
            resp.message = f"restart wants a 4-byte boot mode, got {len(req.data)} bytes"
            return
        self.boot_modes.append(int.from_bytes(req.data, "big"))
        for hook in RESTART_HOOKS:
            hook(self, self.boot_modes[-1])

    def verb_boot_pak(self, req, resp):
        self.boot_paks.append((req.path, req.flags, bytes(req.data)))

    def verb_reformat(self, req, resp):
        self.reformats += 1


def load_ram(path):
    with open(path, "rb") as f:
        data = f.read(RAM_SIZE + 1)
    if len(data) > RAM_SIZE:
        raise ValueError(f"{path}: RAM image larger than {RAM_SIZE} bytes")
    ram = bytearray(RAM_SIZE)
    ram[:len(data)] = data
    return ram
