"""The AccessKeySecret never leaves the process: with DEBUG=sdk and every kind
of failure, neither standard output nor standard error nor a written file
holds the secret, in plain, URL-encoded or Base64 form."""

import base64
import json
import re
import urllib.parse

import pytest

from conftest import TEST_KEY_ID, tool_config
from test_faults import INFO, page

SECRET = "Qu1llS3cret/+=&~ z\u00fcrich!%41"
CORE = b"Qu1llS3cret"  # in every plain, URL-encoded or JSON-escaped copy


def secret_forms():
    """Byte strings whose presence shows the secret: its distinctive core,
    its URL encodings, and the Base64 of the secret and of the signing key
    (secret + "&") at each of the three alignments Base64 can take."""
    forms = {CORE, urllib.parse.quote(SECRET, safe="").encode(), urllib.parse.quote_plus(SECRET).encode()}
    for data in (SECRET.encode(), SECRET.encode() + b"&"):
        forms.add(base64.b64encode(data))
        for shift in range(3):
            aligned = data[shift:]
            forms.add(base64.b64encode(aligned[:len(aligned) // 3 * 3]))
    return forms


FORMS = secret_forms()


def leaks(data):
    return [f for f in FORMS if f in data]


def written_files(workdir):
    """Every file the tool may have written: all but the configuration."""
    return {p: p.read_bytes() for p in workdir.rglob("*") if p.is_file() and p.name != "config.json"}


# (zone, fault rules, a piece of its report that shows the failure happened)
FAULTS = [
    ("tunnel refused", [{"on": "connect", "kind": "status", "status": 502, "first": 4}], "CONNECT tunnel failed"),
    ("server error", [{"match": INFO, "kind": "status", "status": 403, "code": "Forbidden.RAM"}],
     "ErrorCode: Forbidden.RAM"),
    ("same string to sign", [{"match": INFO, "kind": "sigmismatch"}], "Recommend: Please check you AccessKeySecret"),
    ("different string to sign", [{"match": INFO, "kind": "sigmismatch", "same": False}],
     "Recommend: The strings to sign differ"),
    ("time-out", [{"match": INFO, "kind": "reset"}], "[SDK.TimeoutError]"),
    ("undecodable answer", [{"match": INFO, "kind": "garbage"}], "DescribeZoneInfo answer could not be decoded"),
    ("body cut short", [{"match": page(1), "kind": "truncate"}], "transfer closed with"),
    ("wrong kind", [{"match": page(2), "kind": "mangle", "set_record": {"Ttl": "abc"}}], 'value of "Ttl"'),
    ("redirect loop", [{"match": INFO, "kind": "redirect", "status": 307, "chain": 11}], "stopped after 10 redirects"),
    ("healthy", [], None),
]

URL_LINE = "request URL: https://pvtz.aliyuncs.com/?"

# (case, secret the service knows, key id in the configuration, which zones,
# diagnostic lines that must show)
RUNS = [
    ("service faults", SECRET, TEST_KEY_ID, FAULTS,
     [URL_LINE, "Client StringToSign: POST&%2F&", "Server StringToSign: POST&%2F&"]),
    ("wrong secret", "the-service-knows-another-secret", TEST_KEY_ID,
     [("rejected", [], "Recommend: Please check you AccessKeySecret")], [URL_LINE]),
    ("unknown key id", SECRET, "LTAIunknownKEY00000", [("rejected", [], "ErrorCode: InvalidAccessKeyId.NotFound")],
     [URL_LINE]),
]


def reports(stdout):
    """Report chunks by zone id: each report line with what follows it up to
    the next one (diagnostic lines included)."""
    starts = [m for m in re.finditer(rb"^(Success|Fail): \S+ \S+ \S+ (\S+)", stdout, re.M)]
    return {m.group(2).decode(): stdout[m.start():(starts[i + 1].start() if i + 1 < len(starts) else None)]
            for i, m in enumerate(starts)}


@pytest.mark.parametrize("case,known_secret,key_id,zones,diagnostics", RUNS, ids=[r[0] for r in RUNS])
def test_secret_stays_out_of_every_output(run_tool, standin, case, known_secret, key_id, zones, diagnostics):
    ids = ["sz-%d" % i for i in range(len(zones))]
    names = ["s%d.secret.internal" % i for i in range(len(zones))]
    standin.control.load_fixture({"AccessKeys": {TEST_KEY_ID: known_secret},
                                  "Zones": [{"ZoneId": i, "ZoneName": n, "Generate": {"Count": 250}}
                                            for i, n in zip(ids, names)]})
    rules = []
    for zone_id, (_, zone_rules, _) in zip(ids, zones):
        for rule in zone_rules:
            rule = dict(rule)
            if rule.get("on") != "connect":
                rule["match"] = dict(rule["match"], ZoneId=zone_id)
            rules.append(rule)
    standin.control.set_faults(rules)

    config = tool_config([(n, i, "out/") for n, i in zip(names, ids)], key_id=key_id, key_secret=SECRET)
    result = run_tool(config, env={"DEBUG": "http,sdk"})
    assert result.returncode == 0
    assert [d for d in diagnostics if ("\n" + d).encode() not in result.stdout] == []

    found = reports(result.stdout)
    assert list(found) == ids
    for zone_id, (zone, _, evidence) in zip(ids, zones):
        if evidence is None:
            assert found[zone_id].startswith(b"Success: "), zone
        else:
            assert found[zone_id].startswith(b"Fail: ") and evidence.encode() in found[zone_id], zone

    assert leaks(result.stdout) == [] and leaks(result.stderr) == []
    files = written_files(result.workdir)
    assert len(files) == sum(evidence is None for _, _, evidence in zones)
    assert {str(p): leaks(data) for p, data in files.items() if leaks(data)} == {}


# Configurations that fail to load, each with the secret in it.
BAD_CONFIGS = [
    ("syntax error after the secret", '{"AccessKeySecret": %s, "Zone": [' % json.dumps(SECRET),
     "config.json parsed failed"),
    ("secret of the wrong kind", '{"AccessKeySecret": [%s], "Zone": []}' % json.dumps(SECRET),
     "config.json parsed failed"),
    ("eleven zones", json.dumps(tool_config([("a", "b", "c")] * 11, key_secret=SECRET)), "zone.length maximum is 10"),
]


@pytest.mark.parametrize("case,text,message", BAD_CONFIGS, ids=[c[0] for c in BAD_CONFIGS])
def test_secret_stays_out_of_configuration_failures(run_tool, case, text, message):
    result = run_tool(text, env={"DEBUG": "sdk"})
    assert result.returncode == 2
    assert re.sub(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", b"TIME", result.stdout) == (
        b"Fail: TIME, message: " + message.encode())
    assert leaks(result.stdout) == [] and leaks(result.stderr) == []
    assert written_files(result.workdir) == {}
