"""The board's Tcl prompt "TCL>", reached through the "inject" verb.

A small interpreter of its own: commands split at line ends and ';', words
with Tcl's quoting ("..." with backslash, variable and command substitution,
{...} taken literally), and a table of commands (COMMANDS[name] =
fn(board, words) -> result text, raising TclError or TclBye); each command
run is logged as "tcl" and its words in JSON. The prompt answers only while
it is up: from the start with --tcl-prompt, and, once a module has the
board follow its restarts (state(board)["follows_restarts"]), after each
restart into boot mode 27. Whole lines of extensions.TCL_COMMANDS and lines
no command here knows get the board's plain inject answer."""

import json

from .extensions import ARGUMENT_HOOKS, CONFIGURE_HOOKS, RESTART_HOOKS, START_HOOKS, TCL_COMMANDS, VERB_HANDLERS

TCL_BYE = 9          # the status of a line that left the prompt with "bye"
TCL_BOOT_MODE = 27   # the restart that brings the firmware back to its prompt
COMMANDS = {}
_BACKSLASH = {"a": "\a", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v"}
_HEX = "0123456789abcdefABCDEF"


class TclError(Exception):
    pass


class TclBye(Exception):
    pass


class UnknownCommand(TclError):
    pass


def state(board):
    return board.ext.setdefault("tcl", {"up": False, "follows_restarts": False, "vars": {}, "lines": [],
                                        "log": lambda line: None})


def _backslash(s, i):
    """The substitution of the backslash sequence at s[i] == '\\': (text, next index)."""
    if i + 1 >= len(s):
        return "\\", i + 1
    c = s[i + 1]
    if c in _BACKSLASH:
        return _BACKSLASH[c], i + 2
    if c in "xu":
        j, most = i + 2, 2 if c == "x" else 4
        while j < len(s) and j - (i + 2) < most and s[j] in _HEX:
            j += 1
        if j == i + 2:
            return c, i + 2
        return chr(int(s[i + 2:j], 16)), j
    if c in "01234567":
        j = i + 1
        while j < len(s) and j - (i + 1) < 3 and s[j] in "01234567":
            j += 1
        return chr(int(s[i + 1:j], 8) & 0xFF), j
    if c == "\n":
        j = i + 2
        while j < len(s) and s[j] in " \t":
            j += 1
        return " ", j
    return c, i + 2


def _variable(board, s, i):
    """$name or $name(key) at s[i] == '$': (value, next index)."""
    j = i + 1
    while j < len(s) and (s[j].isalnum() or s[j] == "_"):
        j += 1
    name = s[i + 1:j]
    if not name:
        return "$", j
    if j < len(s) and s[j] == "(":
        end = s.find(")", j)
        if end < 0:
            raise TclError("missing )")
        name, j = s[i + 1:end + 1], end + 1
    return _read(board, name), j


def _label_fields(board):
    text = bytes(board.label).rstrip(b"\0\r\n ").decode("ascii", "replace")
    return dict(seg.split("=", 1) for seg in text.split(",") if "=" in seg)


def _read(board, name):
    """A variable's value; Label(key) is the flash label's field."""
    vars_ = state(board)["vars"]
    if name in vars_:
        return vars_[name]
    if name.startswith("Label(") and name.endswith(")"):
        fields = _label_fields(board)
        if name[6:-1] in fields:
            return fields[name[6:-1]]
    raise TclError(f'can\'t read "{name}": no such variable')


def _bracket_end(s, i):
    depth, j = 0, i
    while j < len(s):
        if s[j] == "\\":
            j += 2
            continue
        if s[j] == "[":
            depth += 1
        elif s[j] == "]":
            depth -= 1
            if depth == 0:
                return j
        j += 1
    raise TclError("missing close-bracket")


def _substituted(board, s, i, stop):
    """Reads with substitution from s[i] until a character of stop (or the end): (text, index)."""
    out = []
    while i < len(s) and s[i] not in stop:
        c = s[i]
        if c == "\\":
            text, i = _backslash(s, i)
            out.append(text)
        elif c == "$":
            text, i = _variable(board, s, i)
            out.append(text)
        elif c == "[":
            end = _bracket_end(s, i)
            out.append(evaluate(board, s[i + 1:end]))
            i = end + 1
        else:
            out.append(c)
            i += 1
    return "".join(out), i


def _commands(board, script):
    """The script's commands, each a list of words after substitution."""
    i, words, cmds = 0, [], []
    while i < len(script):
        c = script[i]
        if c in " \t":
            i += 1
        elif c in ";\n":
            if words:
                cmds.append(words)
            words, i = [], i + 1
        elif c == '"':
            text, i = _substituted(board, script, i + 1, '"')
            if i >= len(script):
                raise TclError('missing "')
            i += 1
            if i < len(script) and script[i] not in " \t;\n":
                raise TclError("extra characters after close-quote")
            words.append(text)
        elif c == "{":
            depth, j = 0, i
            while j < len(script):
                if script[j] == "\\":
                    j += 2
                    continue
                depth += {"{": 1, "}": -1}.get(script[j], 0)
                if depth == 0:
                    break
                j += 1
            if j >= len(script):
                raise TclError("missing close-brace")
            words.append(script[i + 1:j])
            i = j + 1
        else:
            text, i = _substituted(board, script, i, " \t;\n")
            words.append(text)
    if words:
        cmds.append(words)
    return cmds


def evaluate(board, script):
    """Runs a script; the result of its last command."""
    result = ""
    for words in _commands(board, script):
        state(board)["log"]("tcl " + json.dumps(words))
        fn = COMMANDS.get(words[0])
        if fn is None:
            raise UnknownCommand(f'invalid command name "{words[0]}"')
        result = fn(board, words)
    return result


def _set(board, words):
    vars_ = state(board)["vars"]
    if len(words) == 3:
        vars_[words[1]] = words[2]
    elif len(words) != 2:
        raise TclError('wrong # args: should be "set varName ?newValue?"')
    return _read(board, words[1])


def _bye(board, words):
    state(board)["up"] = False
    raise TclBye()


def inject(board, req, resp):
    st = state(board)
    line = bytes(req.data).decode("utf-8", "surrogateescape")
    if not st["up"] or line.strip() in TCL_COMMANDS:
        board.verb_inject(req, resp)
        return
    st["lines"].append(line)
    try:
        result = evaluate(board, line)
        # The prompt prints a result on a line of its own.
        resp.data = (result + "\r\n" if result else "").encode("utf-8", "surrogateescape")
    except TclBye:
        resp.status = TCL_BYE
    except UnknownCommand as e:
        if line.split(" ", 1)[0] in COMMANDS:
            resp.status, resp.message = 1, str(e)
        else:
            board.verb_inject(req, resp)
    except TclError as e:
        resp.status, resp.message = 1, str(e)


def add_arguments(p):
    p.add_argument("--tcl-prompt", action="store_true", help="the board sits at its Tcl prompt from the start")


def configure(board, args):
    state(board)["up"] = args.tcl_prompt


def on_restart(board, mode):
    st = state(board)
    if st["follows_restarts"]:
        st["up"] = mode == TCL_BOOT_MODE


def start(sim, args):
    state(sim.board)["log"] = sim._log_line


COMMANDS["set"] = _set
COMMANDS["bye"] = _bye
VERB_HANDLERS["inject"] = inject
ARGUMENT_HOOKS.append(add_arguments)
CONFIGURE_HOOKS.append(configure)
START_HOOKS.append(start)
RESTART_HOOKS.append(on_restart)
