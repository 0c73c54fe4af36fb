"""Faults of the service and of the network, zone by zone.

Each run configures up to ten zones while the stand-in misbehaves for most of them
in one scripted way each (error statuses, resets, stalls, cut or undecodable
bodies, values of the wrong kind, redirects, a refused tunnel). Every zone
must get exactly its one report line, the healthy zones must succeed, and no
zone file may change unless its zone succeeded.
"""

import json
import os
import re
from dataclasses import dataclass, field

import pytest

import standin as standin_lib
from conftest import TEST_KEY_ID, TEST_KEY_SECRET, tool_config, tool_today

PRIMARY_NS = "ns1.pvtz.aliyuncs.com."
HOSTMASTER = "hostmaster.pvtz.aliyuncs.com."
SECOND_NS = "ns2.pvtz.aliyuncs.com."
HEADER_LINE = ";generate by brambleway-quillcraft-tool\n"
RECORDS_PER_ZONE = 250  # three pages of 100
OLD_SERIAL = "2024010107"
OLD_MTIME_NS = 1_600_000_000_123_456_789

TIMEOUT = ("[SDK.TimeoutError] The request timed out 4 times(4 for retry), perhaps we should have "
           "the threshold raised a little?\ncaused by:\n")
MISMATCH_PREFIX = standin_lib.SIGNATURE_PREFIX
MISMATCH_ADVICE = ("The strings to sign differ, which may be a fault of this client software; please "
                   "report it to the maintainers of brambleway-quillcraft-tool (DEBUG=sdk prints both "
                   "strings)")
TIME_RE = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")

# Placeholders of expected report texts, filled from the stand-in's log:
# <URL> the URL of the zone's last request (a redirect hop included), <RID>
# the RequestId of its last answer, <STS> the server's string to sign of it;
# <NUM> stands for any decimal number, <QUERY> for any URL query.
PATTERNS = {"<NUM>": r"\d+", "<QUERY>": r"[A-Za-z0-9%&=._~+-]+"}


# ---------------------------------------------------------------------------
# Zone file text, written out here from the format the tool promises.

def owner(rr, zone):
    return zone + "." if rr == "@" else "%s.%s." % (rr, zone)


def record_line(rec, zone):
    name, ttl, rtype, value = owner(rec["Rr"], zone), rec["Ttl"], rec["Type"], rec["Value"]
    if rtype == "MX":
        return "%s\t%d\tIN\tMX\t%d\t%s.\n" % (name, ttl, rec["Priority"], value)
    if rtype in ("SRV", "CNAME"):
        return "%s\t%d\tIN\t%s\t%s.\n" % (name, ttl, rtype, value)
    if rtype == "TXT":
        # Plain ASCII values only: no escapes, strings of at most 255 bytes.
        assert re.fullmatch(r"[ !#-\[\]-~]+", value), value
        strings = [value[i:i + 255] for i in range(0, len(value), 255)]
        return "%s\t%d\tIN\tTXT\t%s\n" % (name, ttl, " ".join('"%s"' % s for s in strings))
    return "%s\t%d\tIN\t%s\t%s\n" % (name, ttl, rtype, value)


def zone_text(zone, serial, records):
    """The whole file the tool writes for a zone."""
    head = (HEADER_LINE
            + "%s.\t20\tIN\tSOA\t%s %s %s 3600 1200 86400 360\n" % (zone, PRIMARY_NS, HOSTMASTER, serial)
            + "%s.\t86400\tIN\tNS\t%s\n" % (zone, PRIMARY_NS)
            + "%s.\t86400\tIN\tNS\t%s\n" % (zone, SECOND_NS))
    return (head + "".join(record_line(r, zone) for r in records)).encode()


def generated_records(count):
    return [standin_lib.generated_record(i) for i in range(count)]


# ---------------------------------------------------------------------------
# The cases

INFO = {"Action": "DescribeZoneInfo"}


def page(n):
    return {"Action": "DescribeZoneRecords", "PageNumber": n}


def server_error(code, recommend, request_id, message):
    return "SDK.ServerError\nErrorCode: %s\nRecommend: %s\nRequestId: %s\nMessage: %s" % (
        code, recommend, request_id, message)


def undecodable(action, why):
    return "%s answer could not be decoded: %s" % (action, why)


def wrong_kind(key):
    return undecodable("DescribeZoneRecords", 'value of "%s" has the wrong kind' % key)


@dataclass
class Case:
    id: str
    rules: list          # fault rules; "<NAME>" in them becomes the zone name
    message: str = None  # the report's error text; None: the zone succeeds
    requests: int = 4    # service requests the zone makes (redirect hops not counted)
    on_connect: bool = field(init=False)

    def __post_init__(self):
        self.on_connect = any(r.get("on") == "connect" for r in self.rules)


CASES = [
    # Error statuses: judged at once below 500, after four attempts from 500 on.
    Case("400 with a JSON body",
         [{"match": INFO, "kind": "status", "status": 400,
           "json": {"RequestId": "r-400", "HostId": "h", "Code": "Zone.Busy", "Message": "try later"}}],
         server_error("Zone.Busy", "", "r-400", "try later"), 1),
    Case("403 with an HTML page", [{"match": INFO, "kind": "status", "status": 403, "html": True}],
         server_error("", "", "", standin_lib.HTML_PAGE.decode()), 1),
    Case("404 with a null Message on page 2",
         [{"match": page(2), "kind": "status", "status": 404,
           "json": {"RequestId": "r-404", "Code": "NotFound", "Message": None}}],
         server_error("NotFound", "", "r-404", '{"RequestId":"r-404","Code":"NotFound","Message":null}'), 3),
    Case("499 is not retried",
         [{"match": INFO, "kind": "status", "status": 499, "code": "Client.Gone", "message": "gone",
           "recommend": "none"}],
         server_error("Client.Gone", "none", "<RID>", "gone"), 1),
    Case("300 is not followed",
         [{"match": INFO, "kind": "status", "status": 300, "json": {"Code": "Moved", "Message": "m"}}],
         server_error("Moved", "", "", "m"), 1),
    Case("500 with an array body on every attempt",
         [{"match": page(1), "kind": "status", "status": 500, "json": [1, "two"]}],
         server_error("", "", "", '[1,"two"]'), 5),
    Case("503 on every attempt",
         [{"match": INFO, "kind": "status", "status": 503, "code": "ServiceUnavailable", "message": "busy",
           "recommend": "wait"}],
         server_error("ServiceUnavailable", "wait", "<RID>", "busy"), 4),
    Case("400 whose body is cut short",
         [{"match": INFO, "kind": "status", "status": 400, "content_length": 5000, "close": True}],
         'Post "<URL>": transfer closed with <NUM> bytes remaining to read', 1),
    Case("signature mismatch, same string to sign", [{"match": INFO, "kind": "sigmismatch"}],
         server_error("SignatureDoesNotMatch", "Please check you AccessKeySecret", "<RID>",
                      MISMATCH_PREFIX + "<STS>"), 1),
    Case("signature mismatch, different string to sign",
         [{"match": INFO, "kind": "sigmismatch", "same": False, "recommend": "from the body"}],
         server_error("SignatureDoesNotMatch", MISMATCH_ADVICE, "<RID>",
                      MISMATCH_PREFIX + "<STS>%26Stand-in%3Ddiffers"), 1),
    # Transport failures: retried, then the time-out error with the last cause.
    Case("reset on every attempt", [{"match": INFO, "kind": "reset"}],
         TIMEOUT + 'Post "<URL>": Recv failure: Connection reset by peer', 4),
    Case("closed without answer on every attempt of page 2", [{"match": page(2), "kind": "drop"}],
         TIMEOUT + 'Post "<URL>": Empty reply from server', 6),
    Case("resets, then 400 on the fourth attempt",
         [{"match": INFO, "kind": "reset", "first": 3},
          {"match": INFO, "kind": "status", "status": 400, "code": "Zone.Locked", "message": "locked",
           "recommend": "r", "nth": 4}],
         server_error("Zone.Locked", "r", "<RID>", "locked"), 4),
    Case("503s, then a reset on the fourth attempt",
         [{"match": INFO, "kind": "status", "status": 503, "first": 3},
          {"match": INFO, "kind": "reset", "nth": 4}],
         TIMEOUT + 'Post "<URL>": Recv failure: Connection reset by peer', 4),
    Case("tunnel refused with 502 four times", [{"on": "connect", "kind": "status", "status": 502, "first": 4}],
         TIMEOUT + 'Post "https://pvtz.aliyuncs.com/?<QUERY>": CONNECT tunnel failed, response 502', 0),
    Case("tunnel reset four times", [{"on": "connect", "kind": "reset", "first": 4}],
         TIMEOUT + 'Post "https://pvtz.aliyuncs.com/?<QUERY>": Recv failure: Connection reset by peer', 0),
    Case("tunnel closed four times", [{"on": "connect", "kind": "drop", "first": 4}],
         TIMEOUT + 'Post "https://pvtz.aliyuncs.com/?<QUERY>": Proxy CONNECT aborted', 0),
    # A body that fails while it is read is not retried.
    Case("page 2 stalls past the limit inside its body",
         [{"match": page(2), "kind": "stall_body", "seconds": 12}],
         'Post "<URL>": Operation timed out after <NUM> milliseconds with <NUM> out of <NUM> bytes received', 3),
    Case("page 1 cut short", [{"match": page(1), "kind": "truncate"}],
         'Post "<URL>": transfer closed with <NUM> bytes remaining to read', 2),
    # Success answers that cannot be decoded.
    Case("undecodable bytes", [{"match": INFO, "kind": "garbage"}],
         undecodable("DescribeZoneInfo", "invalid JSON: unexpected character at offset 0"), 1),
    Case("empty body", [{"match": page(1), "kind": "garbage", "text": ""}],
         undecodable("DescribeZoneRecords", "invalid JSON: unexpected end of input at offset 0"), 2),
    Case("JSON cut short", [{"match": INFO, "kind": "garbage", "text": '{"ZoneName":"<NAME>"'}],
         undecodable("DescribeZoneInfo", "invalid JSON: unexpected end of input at offset <NUM>"), 1),
    Case("array instead of an object", [{"match": page(1), "kind": "garbage", "text": "[]"}],
         wrong_kind("(top level)"), 2),
    Case("Ttl as text", [{"match": page(2), "kind": "mangle", "set_record": {"Ttl": "abc"}}],
         wrong_kind("Ttl"), 3),
    Case("PageNumber with a fraction", [{"match": page(1), "kind": "mangle", "set": {"PageNumber": 1.5}}],
         wrong_kind("PageNumber"), 2),
    Case("Ttl beyond int64 on page 3",
         [{"match": page(3), "kind": "mangle", "replace": [['"Ttl":600', '"Ttl":9223372036854775808']]}],
         wrong_kind("Ttl"), 4),
    Case("RecordId below int64",
         [{"match": page(1), "kind": "mangle",
           "replace": [['"RecordId":5000001,', '"RecordId":-9223372036854775809,']]}],
         wrong_kind("RecordId"), 2),
    Case("Priority as text", [{"match": page(1), "kind": "mangle", "set_record": {"Priority": "10"}, "record": 9}],
         wrong_kind("Priority"), 2),
    Case("Record as an object",
         [{"match": page(1), "kind": "mangle", "set": {"Records": {"Record": {"Rr": "x"}}}}],
         wrong_kind("Record"), 2),
    Case("ZoneName as a number", [{"match": INFO, "kind": "mangle", "set": {"ZoneName": 5}}],
         undecodable("DescribeZoneInfo", 'value of "ZoneName" has the wrong kind'), 1),
    Case("ZoneName of another zone", [{"match": INFO, "kind": "mangle", "set": {"ZoneName": "other.internal"}}],
         "zone name isn't the same as the old one", 1),
    # Redirects: at most ten, never from https to http.
    Case("eleven redirects", [{"match": INFO, "kind": "redirect", "status": 307, "chain": 11}],
         TIMEOUT + 'Post "<URL>": stopped after 10 redirects', 4),
    Case("redirect to plain HTTP",
         [{"match": INFO, "kind": "redirect", "status": 302, "location": "http://pvtz.aliyuncs.com/"}],
         TIMEOUT + 'Post "http://pvtz.aliyuncs.com/": refusing a redirect from https to http', 4),
    # A listing that fails after two good pages writes nothing.
    Case("page 3 answers 400",
         [{"match": page(3), "kind": "status", "status": 400, "code": "Throttling.User", "message": "slow down",
           "recommend": ""}],
         server_error("Throttling.User", "", "<RID>", "slow down"), 4),
    Case("page 3 reset on every attempt", [{"match": page(3), "kind": "reset"}],
         TIMEOUT + 'Post "<URL>": Recv failure: Connection reset by peer', 7),
    # Faults that a retry or the HTTP layer gets over.
    Case("503 once", [{"match": INFO, "kind": "status", "status": 503, "nth": 1}], None, 5),
    Case("reset once on page 2", [{"match": page(2), "kind": "reset", "nth": 1}], None, 5),
    Case("tunnel refused three times", [{"on": "connect", "kind": "status", "status": 502, "first": 3}], None),
    Case("page 1 stalls past the limit before its head once",
         [{"match": page(1), "kind": "stall_head", "seconds": 12, "nth": 1}], None, 5),
    Case("short stalls", [{"match": page(1), "kind": "stall_head", "seconds": 1},
                          {"match": page(2), "kind": "stall_body", "seconds": 1}], None),
    Case("dropped on a reused connection once", [{"match": {"reused": True}, "kind": "drop", "nth": 1}],
         None, 5),
    Case("connection closed after every page", [{"match": page(1), "kind": "close_after"},
                                                {"match": page(2), "kind": "close_after", "announce": True},
                                                {"match": page(3), "kind": "close_after"}], None),
    Case("status 299", [{"match": INFO, "kind": "status", "status": 299,
                         "json": {"RequestId": "r-299", "ZoneName": "<NAME>"}}], None),
    Case("302 on page 2", [{"match": page(2), "kind": "redirect", "status": 302}], None),
    Case("301 relative", [{"match": INFO, "kind": "redirect", "status": 301, "relative": True}], None),
    Case("ten 307s on page 1", [{"match": page(1), "kind": "redirect", "status": 307, "chain": 10}], None),
    Case("308 on page 3", [{"match": page(3), "kind": "redirect", "status": 308}], None),
]

HEALTHY = Case("healthy", [], None)
FAULT_SLOTS = 7  # fault cases per run of ten zones; three healthy zones between them


def plan_runs(cases):
    """Groups the cases into runs of ten zones. A tunnel fault hits the
    run's first connections, so it goes first, one per run."""
    tunnel = [c for c in cases if c.on_connect]
    rest = [c for c in cases if not c.on_connect]
    runs = []
    while tunnel or rest:
        slots = [tunnel.pop(0)] if tunnel else []
        while len(slots) < FAULT_SLOTS and rest:
            slots.append(rest.pop(0))
        zones = slots[:1] + [HEALTHY] + slots[1:4] + [HEALTHY] + slots[4:] + [HEALTHY]
        runs.append(zones)
    return runs


RUNS = plan_runs(CASES)


# ---------------------------------------------------------------------------
# Checking

@dataclass
class Zone:
    case: Case
    name: str
    zone_id: str
    path: str  # relative to the tool's working directory
    generated: bool  # the old file is one the tool wrote


def zone_requests(log):
    """Service requests and redirect hops of each zone, in order; a hop
    belongs to the zone whose request it follows."""
    by_zone, current = {}, None
    for entry in log:
        if entry["kind"] == "api":
            current = entry["zone_id"]
        if entry["kind"] in ("api", "hop") and current is not None:
            by_zone.setdefault(current, []).append(entry)
    return by_zone


def report_pattern(zone, entries):
    """A regular expression for the zone's whole report line."""
    head = "Fail: TIME %s %s message: " % (zone.name, zone.zone_id)
    if zone.case.message is None:
        return re.escape("Success: TIME %s %s\n" % (zone.name, zone.zone_id))
    text = zone.case.message.replace("<NAME>", zone.name)
    if entries:
        last = entries[-1]
        api = [e for e in entries if e["kind"] == "api"][-1]
        text = (text.replace("<URL>", "https://" + standin_lib.API_HOST + last["target"])
                .replace("<RID>", api["request_id"] or "").replace("<STS>", api["string_to_sign"]))
    pieces = re.split("(%s)" % "|".join(map(re.escape, PATTERNS)), head + text + "\n")
    return "".join(PATTERNS.get(p) or re.escape(p) for p in pieces)


def file_state(path):
    st = os.stat(path)
    return path.read_bytes(), st.st_mtime_ns, st.st_ino


@pytest.mark.parametrize("zones", RUNS, ids=["run%d" % (i + 1) for i in range(len(RUNS))])
def test_each_zone_reports_its_fault_and_keeps_its_file(run_tool, standin, tmp_path, zones):
    work = tmp_path / "work"
    (work / "zones").mkdir(parents=True)
    plan = []
    for i, case in enumerate(zones):
        name = "f%d.fault.internal" % i
        plan.append(Zone(case, name, "fz-%d" % i, "zones/%s.zone" % name, generated=i % 2 == 0))
    records = generated_records(RECORDS_PER_ZONE)
    standin.control.load_fixture({
        "AccessKeys": {TEST_KEY_ID: TEST_KEY_SECRET},
        "Zones": [{"ZoneId": z.zone_id, "ZoneName": z.name, "Generate": {"Count": RECORDS_PER_ZONE}}
                  for z in plan]})
    rules = []
    for z in plan:
        for rule in json.loads(json.dumps(z.case.rules).replace("<NAME>", z.name)):
            if rule.get("on") != "connect":
                rule["match"] = dict(rule.get("match") or {}, ZoneId=z.zone_id)
            rules.append(rule)
    standin.control.set_faults(rules)

    before = {}
    for z in plan:
        target = work / z.path
        old = zone_text(z.name, OLD_SERIAL, records[:3]) if z.generated else \
            ("; written by hand for %s\n%s.\t300\tIN\tA\t192.0.2.9\n" % (z.name, z.name)).encode()
        target.write_bytes(old)
        os.utime(target, ns=(OLD_MTIME_NS, OLD_MTIME_NS))
        before[z.path] = file_state(target)

    result = run_tool(tool_config([(z.name, z.zone_id, z.path) for z in plan]))
    today = tool_today()
    assert (result.returncode, result.stderr) == (0, b"")

    log = standin.control.log()
    requests = zone_requests(log)
    out = TIME_RE.sub("TIME", result.stdout.decode())
    at = 0
    for z in plan:
        entries = requests.get(z.zone_id, [])
        found = re.compile(report_pattern(z, entries)).match(out, at)
        assert found, "zone %r (%s): report expected here:\n%s" % (z.case.id, z.zone_id, out[at:])
        at = found.end()
        assert sum(e["kind"] == "api" for e in entries) == z.case.requests, z.case.id
    assert out[at:] == "", "more output after the last zone"

    for z in plan:
        target = work / z.path
        if z.case.message is None:
            serial = str(int(OLD_SERIAL) + 1) if z.generated else today + "01"
            assert target.read_bytes() == zone_text(z.name, serial, records), z.case.id
        else:
            assert file_state(target) == before[z.path], "zone %r: its file changed" % z.case.id
    assert sorted(os.listdir(work / "zones")) == sorted(os.path.basename(z.path) for z in plan)

    # Nothing went over plain HTTP, and every request was well formed.
    assert [e for e in log if e["kind"] == "refused" or e["kind"] in ("api", "hop") and not e["tls"]] == []
    standin.assert_clean()
