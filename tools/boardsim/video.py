"""The board's view of the guest's video: "get-coco2-video" (the screen memory with the SAM and PIA1
state) and "get-video-state" (the video registers). The state lives in board.ext["video"]."""

from .extensions import ARGUMENT_HOOKS, CONFIGURE_HOOKS, VERB_HANDLERS

VIDEO_CHUNK = 1024
# Bytes of video memory by VDG graphics mode (GM2-GM0); the text screen has 512.
GRAPHICS_BYTES = (1024, 1024, 2048, 1536, 3072, 3072, 6144, 6144)


def state(board):
    return board.ext.setdefault("video", {
        "sam_bits": 0,          # SAM control bits, bit n = pair n
        "pia1_b": 0,            # PIA1 port B: the VDG's mode pins
        "pia1_crb": 0x04,       # PIA1 control register B
        "flags": 0,             # get-video-state flags (bit 0 CoCo 3 from ROM, bit 4 256K MMU)
        "gime": bytes(48),      # $FF90-$FFBF: GIME, MMU and palette registers
        "size": None,           # a Size to report in place of the mode's own
    })


def screen_bytes(pia1_b):
    return GRAPHICS_BYTES[(pia1_b >> 4) & 7] if pia1_b & 0x80 else 512


def get_coco2_video(board, req, resp):
    v = state(board)
    if req.offset < 0 or req.length < 0 or req.length > VIDEO_CHUNK:
        resp.status, resp.message = 1, f"bad range: offset={req.offset} length={req.length}"
        return
    size = screen_bytes(v["pia1_b"]) if v["size"] is None else v["size"]
    start = ((v["sam_bits"] >> 3) & 0x7F) * 512  # the SAM's display offset
    begin = start + req.offset
    end = start + min(size, req.offset + req.length)
    resp.handle = (v["sam_bits"] & 0xFFFF) | (v["pia1_b"] & 0xFF) << 16
    resp.size = size
    resp.data = bytes(board.ram[begin:end]) if end > begin else b""


def get_video_state(board, req, resp):
    v = state(board)
    sam = v["sam_bits"] & 0xFFFF
    resp.data = bytes([v["flags"], v["pia1_b"], v["pia1_crb"], sam & 0xFF, sam >> 8, 0]) + bytes(v["gime"])


def add_arguments(p):
    p.add_argument("--sam-bits", type=lambda s: int(s, 0), help="SAM control bits (video mode and offset)")
    p.add_argument("--pia1b", type=lambda s: int(s, 0), help="PIA1 port B, the VDG's mode pins")
    p.add_argument("--video-flags", type=lambda s: int(s, 0), help="flags of get-video-state")
    p.add_argument("--gime-regs", help="the 48 bytes of $FF90-$FFBF in hex")
    p.add_argument("--coco2-video-size", type=lambda s: int(s, 0), help="the Size get-coco2-video reports")


def configure(board, args):
    v = state(board)
    for name, key in (("sam_bits", "sam_bits"), ("pia1b", "pia1_b"), ("video_flags", "flags"),
                      ("coco2_video_size", "size")):
        if getattr(args, name) is not None:
            v[key] = getattr(args, name)
    if args.gime_regs is not None:
        regs = bytes.fromhex(args.gime_regs)
        if len(regs) != 48:
            raise ValueError(f"--gime-regs wants 48 bytes, got {len(regs)}")
        v["gime"] = regs


VERB_HANDLERS["get-coco2-video"] = get_coco2_video
VERB_HANDLERS["get-video-state"] = get_video_state
ARGUMENT_HOOKS.append(add_arguments)
CONFIGURE_HOOKS.append(configure)
