"""The demo as scripts/demo runs it: cordel starts the simulated board's demo guest over exec:, with the web
console on, and a newcomer types at the web page as well as at the terminal."""
import asyncio
import json
import re

import pexpect
import pytest
import websockets

from framework import PC_DIR, scaled, wait_unechoed
from test_load_save import DEMO_TOK_FILE, command


@pytest.fixture
def demo(cordel_bin, boardsim_exec):
    """(a pexpect child running cordel at the demo guest's prompt, the web console's port)."""
    wire, _ = boardsim_exec("--demo")
    child = pexpect.spawn(cordel_bin, ["-pc", PC_DIR, "-bind", "127.0.0.1:0", "-wire", wire], timeout=scaled(10))
    try:
        child.expect(rb"http://localhost:(\d+)/")
        port = int(child.match.group(1))
        child.expect_exact(b"> ")
        wait_unechoed(child)
        yield child, port
    finally:
        child.close(force=True)


def enter_in_page(child, port, text):
    """Types text and Enter in the web page, then waits, the page still open, for the guest's echo of each key
    and its next prompt at the terminal; the line cordel prints for each key from the page may come between."""
    key_lines = rb"(?:KEY: [^\r\n]*\r\n)*"
    shown = key_lines.join([*(re.escape(c.encode()) for c in text), rb"\r+\n> "])

    async def go():
        async with websockets.connect(f"ws://localhost:{port}/ws") as ws:
            for key in [*text, "Enter"]:
                await ws.send(json.dumps({"type": "keydown", "key": key}))
            await asyncio.to_thread(child.expect, shown)
    asyncio.run(asyncio.wait_for(go(), scaled(30)))


def test_enter_in_the_web_page_ends_the_line_at_the_demo_guests_prompt(demo):
    enter_in_page(*demo, "ok")


def test_new_typed_in_the_web_page_clears_the_program_loaded_at_the_console(demo, tmp_path):
    child, port = demo
    loaded = f"\r*** Loaded 10 lines (298 bytes) from {DEMO_TOK_FILE} into RAM at 0x2601 (VARTAB=0x272B)\r\n"
    command(child, f"load {DEMO_TOK_FILE}", loaded.encode())
    enter_in_page(child, port, "NEW")
    command(child, f"save {tmp_path}/none.bas", b"\r*** No program in RAM to save\r\n")
    command(child, f"load {DEMO_TOK_FILE}", loaded.encode())
