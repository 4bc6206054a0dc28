"""Start-up as a user meets it: exit forms, option errors, help, fatal start-up errors."""
import glob

import pytest

from framework import expect_startup_failure, run


@pytest.mark.parametrize("args", [
    ["--exit=true", "-bogus"],
    ["-pc", "--exit"],
    ["-exit=1", "-wire"],
    ["-exit=T"],
    ["--exit"],
])
def test_exit_forms_end_quietly_with_status_0(cordel_bin, args):
    r = run(cordel_bin, *args, base=False)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")


@pytest.mark.parametrize("args,first_line", [
    (["-bogus"], b"flag provided but not defined: -bogus"),
    (["-wire"], b"flag needs an argument: -wire"),
    (["-level", "two"], b'invalid value "two" for flag -level: parse error'),
])
def test_bad_options_print_the_list_and_status_2(cordel_bin, args, first_line):
    r = run(cordel_bin, *args, base=False)
    assert r.returncode == 2
    assert r.stdout == b""
    assert r.stderr.splitlines()[0] == first_line
    assert b"Usage of cordel:" in r.stderr and b"  -wire string" in r.stderr


@pytest.mark.parametrize("flag", ["-h", "--help", "-help"])
def test_help_lists_options_with_status_0(cordel_bin, flag):
    r = run(cordel_bin, flag, base=False)
    assert r.returncode == 0
    assert r.stderr.startswith(b"Usage of cordel:\n")
    assert b"    \tNitrOS9 level, or 0\n" in r.stderr


def test_bad_level_ends_through_the_shutdown(cordel_bin):
    r = run(cordel_bin, "-n", "-level", "3")
    assert r.returncode == 13
    block = b"***\n*** CAUGHT ERROR: PANIC: Bad NitrOS9 Level: 3\n***\n"
    assert r.stdout.startswith(block)
    assert r.stdout.endswith(b"*** SHUTDOWN\n")
    assert block in r.stderr


def test_missing_pc_directory_warns(cordel_bin, tmp_path):
    missing = tmp_path / "nope"
    r = run(cordel_bin, "-n", "-bind=", "-pc", str(missing), "-level", "3", base=False)
    line = b"cordel: WARNING: %s does not exist, so /pc is disabled (mkdir it, or use -pc)\n" % bytes(missing)
    assert r.stderr.startswith(line)


def test_cooked_with_readline_is_fatal(cordel_bin):
    expect_startup_failure(cordel_bin, "-n", "-cooked", "-readline",
                           text="cannot specify both -cooked and -readline\n", match="exact")
    expect_startup_failure(cordel_bin, "-omit_stderr", "-n", "-cooked", "-readline", text="", match="exact")


def test_upload_pairs_fail_on_a_pair_without_target_and_clean_up(cordel_bin, tmp_path):
    src = tmp_path / "b"
    src.write_bytes(b"payload")
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    r = run(cordel_bin, "-n", "-bind=", "-just-upload", "a=%s,c" % src, env={"TMPDIR": str(tmp)}, base=False)
    assert r.returncode == 1
    assert r.stderr.endswith(b'INVALID JUST_UPLOAD SYNTAX (expected target=source): "c"\n')
    assert glob.glob(str(tmp / "just-upload-*")) == []


def test_upload_source_that_cannot_be_opened(cordel_bin, tmp_path):
    r = run(cordel_bin, "-n", "-bind=", "-just-upload", "x=/nonexistent/file", env={"TMPDIR": str(tmp_path)},
            base=False)
    assert r.returncode == 1
    assert b'FAILED TO OPEN SOURCE FILE "/nonexistent/file": No such file or directory' in r.stderr


def test_a_crossed_log_limit_stops_the_program(cordel_bin):
    # The first log line at start-up is longer than the limit.
    expect_startup_failure(cordel_bin, "-n", "-logmax", "10", "-wire", "exec:/bin/cat", status=13, match="exact",
                           text="\n*** FATAL: LimitedLogWriter exceeded its limit of 10 bytes "
                                "(use --logmax=B to change the limit to B bytes)\n")
