"""Command line and configuration loading, checked through the built binary."""
import json
import os
import random
import stat
import tempfile
from pathlib import Path

import pytest

from cli_util import base_env, binary, closed_port, run, untimed

pytestmark = pytest.mark.skipif(not os.path.exists(binary()), reason="tool binary not built")


def usage(program: str) -> bytes:
    return (f"Usage of {program}:\n  -c string\n    \tset configuration file "
            f"(default \"./config.json\")\n").encode()


def config_fail(text: str) -> bytes:
    return b"Fail: TIME, message: " + text.encode()


# (arguments, files to create, exit status, stdout, stderr-first-line or None for usage only)
FLAG_CASES = [
    ([], {}, 1, b"", "USAGE"),
    ([], {"config.json": "{}"}, 0, b"", None),
    (["-h"], {}, 2, b"", "USAGE"),
    (["-help"], {}, 2, b"", "USAGE"),
    (["--help"], {}, 2, b"", "USAGE"),
    (["--h=1"], {}, 2, b"", "USAGE"),
    (["-x"], {}, 2, b"", "flag provided but not defined: -x"),
    (["--zone=1"], {}, 2, b"", "flag provided but not defined: -zone"),
    (["-C", "a"], {}, 2, b"", "flag provided but not defined: -C"),
    (["-c"], {}, 2, b"", "flag needs an argument: -c"),
    (["-c", "a.json", "-c"], {}, 2, b"", "flag needs an argument: -c"),
    (["---c", "a"], {}, 2, b"", "bad flag syntax: ---c"),
    (["-=c"], {}, 2, b"", "bad flag syntax: -=c"),
    (["-c", "-x"], {}, 2, config_fail("config.json not found"), ""),
    (["-c", "-x"], {"-x": "{}"}, 0, b"", ""),
    (["-c", "bad.json", "-c", "good.json"], {"good.json": "{}"}, 0, b"", ""),
    (["-c=good.json"], {"good.json": "{}"}, 0, b"", ""),
    (["--c", "good.json"], {"good.json": "{}"}, 0, b"", ""),
    (["--c=good.json"], {"good.json": "{}"}, 0, b"", ""),
    (["-c="], {}, 2, config_fail("config.json not found"), ""),
    (["--", "-x"], {"config.json": "{}"}, 0, b"", ""),
    (["--", "-x"], {}, 2, config_fail("config.json not found"), ""),
    (["stop", "-x"], {"config.json": "{}"}, 0, b"", ""),
    (["-", "-x"], {"config.json": "{}"}, 0, b"", ""),
    (["-c", "good.json", "rest", "-x"], {"good.json": "{}"}, 0, b"", ""),
]


@pytest.mark.parametrize("args,files,status,stdout,stderr", FLAG_CASES,
                         ids=[" ".join(c[0]) or "no-args" for c in FLAG_CASES])
def test_command_line(tmp_path, args, files, status, stdout, stderr):
    for name, content in files.items():
        (tmp_path / name).write_text(content)
    code, out, err = run(args, tmp_path)
    assert code == status
    assert untimed(out) == stdout
    program = binary()
    if stderr == "USAGE":
        assert err == usage(program)
    elif stderr is None or stderr == "":
        assert err == b""
    else:
        assert err == stderr.encode() + b"\n" + usage(program)


def zones(n):
    return [{"ZoneName": f"z{i}.example", "ZoneId": f"id{i}", "FilePath": f"out/z{i}.zone"}
            for i in range(n)]


def write(path: Path, data):
    if isinstance(data, str):
        data = data.encode()
    path.write_bytes(data)


CONFIG_CASES = [
    ("whitespace only", b" \n\t ", "PATH parsed failed"),
    ("byte-order mark", b"\xef\xbb\xbf{}", "PATH parsed failed"),
    ("second object", b"{}{}", "PATH parsed failed"),
    ("array", b"[]", "PATH parsed failed"),
    ("lone string", b"\"x\"", "PATH parsed failed"),
    ("lone number", b"5", "PATH parsed failed"),
    ("number as ZoneId", b'{"Zone":[{"ZoneId":5}]}', "PATH parsed failed"),
    ("zone list as object", b'{"Zone":{}}', "PATH parsed failed"),
    ("eleven zones", json.dumps({"Zone": zones(11)}).encode(), "zone.length maximum is 10"),
    ("eleven zones and a mismatch",
     json.dumps({"Zone": zones(10) + [{"ZoneId": 1}]}).encode(), "PATH parsed failed"),
    ("eleven null zones", b'{"Zone":[null,null,null,null,null,null,null,null,null,null,null]}',
     "zone.length maximum is 10"),
    ("empty file", b"", "config.json is empty"),
    ("nested a million deep", b"[" * 1_000_000 + b"]" * 1_000_000, "PATH parsed failed"),
]


@pytest.mark.parametrize("name,content,message", CONFIG_CASES, ids=[c[0] for c in CONFIG_CASES])
def test_configuration_errors(tmp_path, name, content, message):
    path = tmp_path / "conf.json"
    write(path, content)
    code, out, err = run(["-c", str(path)], tmp_path)
    assert (code, err) == (2, b"")
    assert untimed(out) == config_fail(message.replace("PATH", str(path)))


def test_configuration_loads_without_zones(tmp_path):
    misspelled = b'{"Zones":[{"ZoneName":"a.example","ZoneId":"1","FilePath":"a.zone"}]}'
    for doc in [b"{}", b"null", b'{"Zone":null}', b'{"Zone":[]}', b'{"Comment":[1,{"a":null}]}\n',
                misspelled]:
        write(tmp_path / "c.json", doc)
        assert run(["-c", "c.json"], tmp_path) == (0, b"", b""), doc


def test_path_kinds(tmp_path):
    (tmp_path / "dir").mkdir()
    (tmp_path / "dangling").symlink_to(tmp_path / "nothing")
    write(tmp_path / "real.json", b"{}")
    (tmp_path / "link.json").symlink_to(tmp_path / "real.json")
    (tmp_path / "dirlink").symlink_to(tmp_path / "dir")
    os.mkfifo(tmp_path / "fifo")
    cases = [
        ("missing.json", config_fail("config.json not found")),
        ("dir", config_fail("config.json not found")),
        ("dirlink", config_fail("config.json not found")),
        ("dangling", config_fail("config.json not found")),
        ("real.json/below", config_fail("config.json not found")),
        ("/dev/null", config_fail("config.json is empty")),
        ("fifo", config_fail("config.json is empty")),
        ("/proc/self/status", config_fail("config.json is empty")),
    ]
    for path, expected in cases:
        code, out, err = run(["-c", path], tmp_path, timeout=20)
        assert (code, untimed(out), err) == (2, expected, b""), path
    assert run(["-c", "link.json"], tmp_path) == (0, b"", b"")


def test_junk_configurations_fail_cleanly(tmp_path):
    rng = random.Random(1234)
    write(tmp_path / "random.json", bytes(rng.getrandbits(8) for _ in range(65536)))
    with open(tmp_path / "junk.json", "wb") as f:
        chunk = bytes(rng.getrandbits(8) for _ in range(1 << 20))
        for _ in range(100):
            f.write(chunk)
    write(tmp_path / "brackets.json", b"{\"Zone\":" + b"[" * 1_000_000)
    for name in ["random.json", "junk.json", "brackets.json"]:
        code, out, err = run(["-c", name], tmp_path)
        assert (code, untimed(out), err) == (2, config_fail(f"{name} parsed failed"), b""), name


def test_unreadable_file_reports_the_open_error():
    # Root reads every file, so the check runs as an unprivileged user when
    # started as root.
    user = None
    if os.geteuid() == 0:
        exe = Path(binary())
        if not all(os.access(p, os.X_OK) for p in [exe] + list(exe.parents)):
            pytest.skip("binary not reachable by an unprivileged user")
        user = 65534
    with tempfile.TemporaryDirectory() as d:
        os.chmod(d, 0o755)
        path = Path(d) / "config.json"
        write(path, b"{}")
        os.chmod(path, 0)
        code, out, err = run([], d, user=user)
        assert (code, untimed(out), err) == (
            2, config_fail("open ./config.json: permission denied"), b"")


def test_ten_zones_are_reported_in_order(tmp_path):
    config = {"AccessKeyId": "id", "AccessKeySecret": "secret", "Zone": zones(10)}
    write(tmp_path / "c.json", json.dumps(config))
    # A proxy where nothing listens makes every call fail at once.
    env = base_env(HTTPS_PROXY=f"http://127.0.0.1:{closed_port()}",
                   HTTP_PROXY=f"http://127.0.0.1:{closed_port()}")
    code, out, err = run(["-c", "c.json"], tmp_path, env=env)
    assert (code, err) == (0, b"")
    lines = [l for l in untimed(out).split(b"\n") if l.startswith((b"Success", b"Fail"))]
    assert [l.split(b" ")[2:4] for l in lines] == [
        [f"z{i}.example".encode(), f"id{i}".encode()] for i in range(10)]
    assert all(l.startswith(b"Fail: TIME ") for l in lines)
    assert b"[SDK.TimeoutError]" in out
    assert not (tmp_path / "out").exists()
