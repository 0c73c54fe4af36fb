"""Fixtures of the system tests: the stand-in service and a runner of the tool.

`standin` is the session's stand-in, reset and loaded with DEFAULT_FIXTURE
before each test. `run_tool` runs the built binary in a fresh directory with
a clean environment whose only proxy variable is HTTPS_PROXY, pointing at the
stand-in, and SSL_CERT_FILE naming the stand-in's CA. `start_standin` starts
another stand-in (for instance with a wrong certificate) for one test.
"""

import ctypes
import datetime
import json
import os
import selectors
import signal
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
STANDIN_SCRIPT = REPO / "tests" / "standin" / "standin.py"
sys.path.insert(0, str(STANDIN_SCRIPT.parent))
import standin as standin_lib  # noqa: E402

PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
_BINARY_FROM_ENV = os.environ.get("BQT_BINARY")
BINARY = Path(_BINARY_FROM_ENV) if _BINARY_FROM_ENV else REPO / "build" / "brambleway-quillcraft-tool"

# The tool runs in a zone eight hours east of UTC, so a clock read in local
# time where UTC is due (or the other way round) shows up.
TOOL_TZ = "Asia/Shanghai"
TOOL_UTC_OFFSET = datetime.timedelta(hours=8)

TEST_KEY_ID = "LTAItestKEYid0000"
TEST_KEY_SECRET = "test-secret-0000000000000000000"

DEFAULT_FIXTURE = {
    "AccessKeys": {TEST_KEY_ID: TEST_KEY_SECRET},
    "Zones": [
        {
            "ZoneId": "zone-small",
            "ZoneName": "example.internal",
            "Records": [
                {"Rr": "@", "Type": "A", "Value": "10.0.0.1", "Ttl": 600},
                {"Rr": "www", "Type": "CNAME", "Value": "example.internal", "Ttl": 300},
                {"Rr": "@", "Type": "MX", "Value": "mail.example.internal", "Ttl": 600, "Priority": 10},
                {"Rr": "mail", "Type": "A", "Value": "10.0.0.2", "Ttl": 600},
            ],
        },
        {"ZoneId": "zone-paged", "ZoneName": "paged.internal", "Generate": {"Count": 250}},
    ],
}

READY_TIMEOUT = 60.0


def _die_with_parent():
    """Runs in the child before exec: SIGTERM it when pytest dies, so a killed
    test run leaves no stand-in behind."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def tool_today():
    """Today's date in the tool's time zone, as YYYYMMDD."""
    return (datetime.datetime.now(datetime.timezone.utc) + TOOL_UTC_OFFSET).strftime("%Y%m%d")


def tool_config(zones, key_id=TEST_KEY_ID, key_secret=TEST_KEY_SECRET):
    """A configuration document; zones are (ZoneName, ZoneId, FilePath) triples."""
    return {
        "AccessKeyId": key_id,
        "AccessKeySecret": key_secret,
        "Zone": [{"ZoneName": n, "ZoneId": i, "FilePath": p} for n, i, p in zones],
    }


class StandinProcess:
    """A stand-in running as its own process, ready when constructed."""

    def __init__(self, state_dir, cert_mode="good", fixture=None):
        self.state_dir = Path(state_dir)
        self.state_dir.mkdir(parents=True, exist_ok=True)
        self.cert_mode = cert_mode
        cmd = [PYTHON, str(STANDIN_SCRIPT), "--port", "0", "--state-dir", str(self.state_dir),
               "--cert-mode", cert_mode]
        if fixture is not None:
            path = self.state_dir / "fixture.json"
            path.write_text(json.dumps(fixture))
            cmd += ["--fixture", str(path)]
        self.stderr_path = self.state_dir / "stderr.log"
        with open(self.stderr_path, "wb") as stderr:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr,
                                         preexec_fn=_die_with_parent)
        try:
            fields = dict(f.split("=", 1) for f in self._ready_line().split()[2:])
            self.port = int(fields["port"])
            self.ca_path = fields["ca"]
            self.proxy_url = "http://127.0.0.1:%d" % self.port
            self.control = standin_lib.Control(self.port)
        except BaseException:
            self.stop()
            raise

    def _ready_line(self):
        """Waits for the ready line on the stand-in's standard output."""
        deadline = time.monotonic() + READY_TIMEOUT
        buf = b""
        with selectors.DefaultSelector() as sel:
            sel.register(self.proc.stdout, selectors.EVENT_READ)
            while b"\n" not in buf:
                remaining = deadline - time.monotonic()
                if remaining <= 0 or not sel.select(remaining):
                    raise RuntimeError("stand-in not ready after %.0f s: %s" % (READY_TIMEOUT, self._stderr()))
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    raise RuntimeError("stand-in exited with %s: %s" % (self.proc.wait(), self._stderr()))
                buf += chunk
        line = buf.decode()
        if not line.startswith("standin ready "):
            raise RuntimeError("unexpected stand-in output %r" % line)
        return line

    def _stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()

    def assert_clean(self):
        """Fails when the stand-in saw anything wrong with the client's requests."""
        problems = self.control.problems()
        assert not problems, "stand-in saw faults of the client:\n" + "\n".join(problems)


@pytest.fixture(scope="session")
def standin_server(tmp_path_factory):
    server = StandinProcess(tmp_path_factory.mktemp("standin"))
    yield server
    server.stop()


@pytest.fixture
def standin(standin_server):
    """The session's stand-in with an empty log, no faults and DEFAULT_FIXTURE."""
    standin_server.control.reset()
    standin_server.control.load_fixture(DEFAULT_FIXTURE)
    return standin_server


@pytest.fixture
def start_standin(tmp_path_factory):
    """Starts further stand-ins (cert_mode: good, wrong-host, expired,
    untrusted); each is stopped after the test."""
    started = []

    def start(cert_mode="good", fixture=DEFAULT_FIXTURE):
        server = StandinProcess(tmp_path_factory.mktemp("standin-" + cert_mode), cert_mode, fixture)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@dataclass
class ToolRun:
    returncode: int
    stdout: bytes
    stderr: bytes
    workdir: Path

    def report_lines(self):
        return self.stdout.decode("utf-8", "replace").splitlines()


def require_binary():
    """Skips when the tool has not been built; an explicit BQT_BINARY that
    names nothing is an error, not a skip."""
    if BINARY.is_file() and os.access(BINARY, os.X_OK):
        return
    if _BINARY_FROM_ENV:
        pytest.fail("BQT_BINARY=%s names no executable file" % _BINARY_FROM_ENV)
    pytest.skip("tool binary not built: %s (build it, or set BQT_BINARY)" % BINARY)


@pytest.fixture
def tool_binary():
    """The tool's path, for tests that run it their own way."""
    require_binary()
    return BINARY


@pytest.fixture
def run_tool(tmp_path, standin):
    """run(config, args=("-c", "config.json"), server=standin, env=None,
    timeout=180) runs the tool in tmp_path/work and returns a ToolRun.
    config: a dict (written as JSON), str or bytes (written as is), or None
    (no file). env: extra variables; a value None removes the variable."""
    require_binary()
    workdir = tmp_path / "work"
    workdir.mkdir()

    def run(config=None, args=("-c", "config.json"), server=None, env=None, timeout=180):
        server = server or standin
        if config is not None:
            data = json.dumps(config, indent=2) if isinstance(config, dict) else config
            mode = "wb" if isinstance(data, bytes) else "w"
            with open(workdir / "config.json", mode) as f:
                f.write(data)
        environment = {
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "HOME": str(tmp_path),
            "LANG": "C.UTF-8",
            "TZ": TOOL_TZ,
            "HTTPS_PROXY": server.proxy_url,
            "SSL_CERT_FILE": server.ca_path,
        }
        for name, value in (env or {}).items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        proc = subprocess.run([str(BINARY), *args], cwd=workdir, env=environment, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        return ToolRun(proc.returncode, proc.stdout, proc.stderr, workdir)

    return run
