"""scripts/install-deps.sh against a stub package manager.

The stubs on PATH (apt-get, dpkg-query, sudo, id, systemctl) log every call
and never touch the machine; the policy-rc.d file lives in a scratch
directory (BQT_POLICY_RC_D). The stub apt-get keeps a copy of the policy it
finds during `install`, and the output of running it, as invoke-rc.d would.
"""
import os
import shlex
import subprocess
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "install-deps.sh"

# The policy that Docker's Debian images ship.
CONTAINER_POLICY = b"#!/bin/sh\n\n# stop services from starting in an image\n\nexit 101\n"

STUBS = {
    # Installed packages are the lines of $STUB_STATE/installed.
    "dpkg-query": r"""
pkg="${@: -1}"
if grep -qxF "$pkg" "$STUB_STATE/installed"; then printf 'install ok installed'; exit 0; fi
echo "dpkg-query: no packages found matching $pkg" >&2
exit 1
""",
    "apt-get": r"""
echo "apt-get uid=${STUB_EFFECTIVE_UID:-$STUB_UID} $*" >>"$STUB_STATE/log"
if [ "$1" = update ]; then exit 0; fi
if [ -e "$BQT_POLICY_RC_D" ] || [ -L "$BQT_POLICY_RC_D" ]; then
  cp -P "$BQT_POLICY_RC_D" "$STUB_STATE/policy-seen"
  "$BQT_POLICY_RC_D" nsd start >/dev/null 2>&1
  echo $? >"$STUB_STATE/policy-status"
fi
for arg in "$@"; do
  case "$arg" in install|-*) ;; *) echo "$arg" >>"$STUB_STATE/installed" ;; esac
done
exit "${STUB_INSTALL_STATUS:-0}"
""",
    "sudo": r"""
echo "sudo $*" >>"$STUB_STATE/log"
STUB_EFFECTIVE_UID=0 exec "$@"
""",
    "id": r"""
[ "$1" = -u ] && { echo "${STUB_EFFECTIVE_UID:-$STUB_UID}"; exit 0; }
exec /usr/bin/id "$@"
""",
    "systemctl": r"""
echo "systemctl $*" >>"$STUB_STATE/log"
""",
}


def make_policy(path: Path, kind: str):
    if kind == "file":
        path.write_bytes(CONTAINER_POLICY)
        path.chmod(0o755)
    elif kind == "dangling link":
        path.symlink_to(path.parent / "policy-target-missing")


def snapshot(path: Path):
    """What stands at path: None, ("link", target) or ("file", bytes, mode)."""
    if path.is_symlink():
        return ("link", os.readlink(path))
    if path.exists():
        return ("file", path.read_bytes(), path.stat().st_mode)
    return None


class Machine:
    def __init__(self, root: Path, uid: int, installed=()):
        self.root = root
        self.uid = uid
        self.bin = root / "bin"
        self.state = root / "state"
        self.policy = root / "sbin" / "policy-rc.d"
        for d in (self.bin, self.state, self.policy.parent):
            d.mkdir()
        for name, body in STUBS.items():
            (self.bin / name).write_text("#!/bin/bash\n" + body)
            (self.bin / name).chmod(0o755)
        (self.state / "installed").write_text("".join(p + "\n" for p in installed))
        (self.state / "log").write_text("")

    def run(self, install_status=0):
        env = {
            "PATH": f"{self.bin}:/usr/bin:/bin",
            "STUB_STATE": str(self.state),
            "STUB_UID": str(self.uid),
            "STUB_INSTALL_STATUS": str(install_status),
            "BQT_POLICY_RC_D": str(self.policy),
        }
        return subprocess.run(["bash", str(SCRIPT)], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)

    def log(self):
        return (self.state / "log").read_text().splitlines()

    def seen_policy(self):
        seen = self.state / "policy-seen"
        if not (seen.exists() or seen.is_symlink()):
            return None, None
        status = (self.state / "policy-status").read_text().strip()
        return snapshot(seen), int(status) if status else None


@pytest.mark.parametrize("uid", [0, 1000], ids=["root", "user with sudo"])
@pytest.mark.parametrize("before", [None, "file", "dangling link"],
                         ids=["no policy", "policy file", "dangling policy link"])
def test_first_run_installs_what_is_missing_and_leaves_the_policy_as_it_was(tmp_path, uid, before):
    machine = Machine(tmp_path, uid, installed=["cmake", "python3"])
    make_policy(machine.policy, before)
    policy_before = snapshot(machine.policy)

    proc = machine.run()
    assert proc.returncode == 0, proc.stderr.decode()

    calls = [line for line in machine.log() if line.startswith("apt-get")]
    assert [c.split()[:3] for c in calls] == [["apt-get", "uid=0", "update"],
                                              ["apt-get", "uid=0", "install"]]
    wanted = [a for a in shlex.split(calls[1])[3:] if not a.startswith("-")]
    assert wanted and not {"cmake", "python3"} & set(wanted)
    assert proc.stdout.decode() == "Installing: " + " ".join(wanted) + "\n"
    # Everything that changes the machine goes through sudo unless run as root.
    sudo_commands = [line.split()[1] for line in machine.log() if line.startswith("sudo ")]
    expected = ["env", "tee", "chmod", "env", "rm"] if before is None else ["env", "env"]
    assert sudo_commands == (expected if uid != 0 else [])

    seen, status = machine.seen_policy()
    if before is None:
        # A policy that holds every service back was in place during the
        # installation, and is gone again.
        assert seen[0] == "file" and status == 101
        assert snapshot(machine.policy) is None
    else:
        assert seen[:2] == policy_before[:2]
        assert snapshot(machine.policy) == policy_before

    # Everything is there now: a second run installs nothing.
    log = machine.log()
    again = machine.run()
    assert (again.returncode, again.stdout) == (0, b"")
    assert machine.log() == log
    assert snapshot(machine.policy) == policy_before


@pytest.mark.parametrize("before", [None, "file"], ids=["no policy", "policy file"])
def test_failed_installation_keeps_its_status_and_restores_the_policy(tmp_path, before):
    machine = Machine(tmp_path, uid=1000)
    make_policy(machine.policy, before)
    policy_before = snapshot(machine.policy)

    proc = machine.run(install_status=100)

    assert proc.returncode == 100
    assert machine.seen_policy()[0] is not None
    assert snapshot(machine.policy) == policy_before
