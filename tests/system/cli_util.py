"""Runs the built binary and normalises its report lines for comparison."""
import os
import re
import shutil
import subprocess
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
TIME_RE = re.compile(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")


def binary() -> str:
    return os.environ.get("BQT_BINARY", str(REPO / "build" / "brambleway-quillcraft-tool"))


def base_env(**extra) -> dict:
    """A clean environment: no proxy or debug variables inherited."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC"}
    env.update({k: v for k, v in extra.items() if v is not None})
    return env


def run(args, cwd, env=None, timeout=120, argv0=None, user=None):
    """Runs the tool; returns (exit status, stdout bytes, stderr bytes)."""
    exe = binary()
    cmd = [exe] + list(args)
    if user is not None:
        cmd = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] + cmd
    proc = subprocess.run(cmd, cwd=cwd, env=env or base_env(), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                          executable=None)
    return proc.returncode, proc.stdout, proc.stderr


def untimed(data: bytes) -> bytes:
    """Replaces every report time with the placeholder TIME."""
    return TIME_RE.sub(b"TIME", data)


def closed_port() -> int:
    """A loopback port where nothing listens."""
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
