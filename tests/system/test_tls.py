"""Certificate checks: a stand-in whose certificate names another host, has
expired, or comes from a CA the tool does not trust fails every attempt of
every call, and the tool never falls back to plain HTTP."""

import re
import time

import pytest

from conftest import tool_config

TIMEOUT = ("[SDK.TimeoutError] The request timed out 4 times(4 for retry), perhaps we should have "
           "the threshold raised a little?\ncaused by:\n")
TIME_RE = re.compile(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")
QUERY = r"AccessKeyId=[A-Za-z0-9%&=._~+-]+&ZoneId="

# (certificate mode, the transport failure's cause, the stand-in's handshake record)
MODES = [
    ("wrong-host", "SSL: no alternative certificate subject name matches target host name 'pvtz.aliyuncs.com'",
     "ok"),  # libcurl checks the name after completing the handshake
    ("expired", "SSL certificate problem: certificate has expired", "CERTIFICATE_EXPIRED"),
    ("untrusted", "SSL certificate problem: unable to get local issuer certificate", "UNKNOWN_CA"),
]
ZONES = [("example.internal", "zone-small", "out/small.zone"), ("paged.internal", "zone-paged", "out/paged/")]


def settled_log(server, connects, wait=10.0):
    """The log once it holds the expected CONNECTs, each with its handshake
    outcome (recorded as the stand-in's side of the handshake ends)."""
    deadline = time.monotonic() + wait
    while True:
        log = server.control.log()
        done = [e for e in log if e["kind"] == "connect" and "handshake" in e]
        if len(done) >= connects or time.monotonic() > deadline:
            return log
        time.sleep(0.05)


@pytest.mark.parametrize("mode,cause,handshake", MODES, ids=[m[0] for m in MODES])
def test_bad_certificate_fails_every_attempt_without_plain_http(run_tool, start_standin, mode, cause, handshake):
    server = start_standin(mode)
    # A plain-HTTP request would go to the same stand-in and show in its log.
    result = run_tool(tool_config(ZONES), server=server, env={"HTTP_PROXY": server.proxy_url})
    assert (result.returncode, result.stderr) == (0, b"")

    expected = "".join(
        re.escape("Fail: TIME %s %s message: %sPost \"https://pvtz.aliyuncs.com/?" % (name, zone_id, TIMEOUT))
        + QUERY + re.escape(zone_id) + re.escape("\": %s\n" % cause)
        for name, zone_id, _ in ZONES)
    out = TIME_RE.sub(b"TIME", result.stdout).decode()
    assert re.fullmatch(expected, out), out

    log = settled_log(server, 4 * len(ZONES))
    connects = [e for e in log if e["kind"] == "connect"]
    assert [e["target"] for e in connects] == ["pvtz.aliyuncs.com:443"] * 4 * len(ZONES)
    assert len({e["conn"] for e in connects}) == len(connects)  # a fresh connection per attempt
    for e in connects:
        assert e["handshake"] == "ok" if handshake == "ok" else handshake in e["handshake"], e
    # No request got through the tunnel, and none went around it.
    assert [e for e in log if e["kind"] not in ("connect", "tls-error")] == []
    assert not (result.workdir / "out").exists()
