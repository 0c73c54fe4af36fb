"""Where a zone's file goes, checked through the binary: existing files and
directories, missing paths with and without a trailing slash, bare names,
and the failures of each."""

import os
import stat

import pytest

from cli_util import untimed
from conftest import tool_config, tool_today
from test_client import SMALL, date_serials, head, serial_of, small_lines

NAME, ZONE_ID = SMALL[0], SMALL[1]
GENERATED = head(NAME, "2019010107")


def setup_existing_directory(work):
    (work / "zones").mkdir()
    (work / "zones" / NAME).write_text(GENERATED)  # a directory target is not continued


def setup_generated_file(work):
    (work / "db.zone").write_text(GENERATED)


def setup_foreign_file(work):
    (work / "db.zone").write_text("; written by hand\n@ 20 IN SOA a. b. 77 1 1 1 1\n")


def setup_file_on_the_way(work):
    (work / "plain").write_text("not a directory")


def nothing(work):
    pass


# (case, FilePath, setup, written file or None, serial or None for a date serial, error text)
CASES = [
    ("existing directory", "zones", setup_existing_directory, "zones/" + NAME, None, None),
    ("existing directory with slash", "zones/", setup_existing_directory, "zones/" + NAME, None, None),
    ("missing directory with slash", "new/zones/", nothing, "new/zones/" + NAME, None, None),
    ("missing parents", "a/b/db.zone", nothing, "a/b/db.zone", None, None),
    ("bare file name", "db.zone", nothing, "db.zone", None, None),
    ("generated file", "db.zone", setup_generated_file, "db.zone", "2019010108", None),
    ("foreign file", "db.zone", setup_foreign_file, "db.zone", None, None),
    ("empty path", "", nothing, None, None, "mkdir : no such file or directory"),
    ("file on the way", "plain/sub/db.zone", setup_file_on_the_way, None, None,
     "mkdir plain: not a directory"),
]


@pytest.mark.parametrize("case,file_path,setup,written,serial,error", CASES, ids=[c[0] for c in CASES])
def test_placement(run_tool, tmp_path, case, file_path, setup, written, serial, error):
    work = tmp_path / "work"
    os.makedirs(work, exist_ok=True)
    setup(work)
    before_files = sorted(p.relative_to(work).as_posix() for p in work.rglob("*"))
    before_day = tool_today()
    run = run_tool(tool_config([(NAME, ZONE_ID, file_path)]))
    assert (run.returncode, run.stderr) == (0, b"")
    out = untimed(run.stdout).decode()
    if error is not None:
        assert out == "Fail: TIME %s %s message: %s\n" % (NAME, ZONE_ID, error)
        after = sorted(p.relative_to(work).as_posix() for p in work.rglob("*") if p.name != "config.json")
        assert after == [f for f in before_files if f != "config.json"]
        return
    assert out == "Success: TIME %s %s\n" % (NAME, ZONE_ID)
    text = (work / written).read_text()
    expected_serial = serial or serial_of(text)
    if serial is None:
        assert expected_serial in date_serials(before_day)
    assert text == head(NAME, expected_serial) + "".join(small_lines())
    # Directories the tool makes can be entered; new files are rw-r--r--
    # (both before the umask, which the tool inherits from this process).
    mask = os.umask(0)
    os.umask(mask)
    if setup is not setup_generated_file:
        assert stat.S_IMODE(os.stat(work / written).st_mode) == 0o644 & ~mask
    parent = (work / written).parent
    if setup is nothing and parent != work:
        assert stat.S_IMODE(os.stat(parent).st_mode) == 0o755 & ~mask
