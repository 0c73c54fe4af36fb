#!/usr/bin/env bash
# Demonstrates the tool end to end: installs what is missing, builds into
# build/, starts the stand-in PrivateZone service (tests/standin/, a local
# HTTPS proxy with its own CA), exports the zones of demo/config.json into
# demo-output/, and shows the report and the files. Exits with the tool's
# status.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
exec </dev/null

bash scripts/install-deps.sh

# BQT_BUILD_DIR lets a developer keep the demo out of a shared build/.
build="${BQT_BUILD_DIR:-build}"
echo "== build ($build)"
mkdir -p "$build"
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release && cmake --build "$build" -j2; } >"$build/demo-build.log" 2>&1; then
  tail -n 40 "$build/demo-build.log" >&2
  echo "the build failed; the whole log is $build/demo-build.log" >&2
  exit 1
fi
tool="$(cd "$build" && pwd)/brambleway-quillcraft-tool"

state="$(mktemp -d "${TMPDIR:-/tmp}/bqt-demo.XXXXXX")"
standin_pid=""
cleanup() {
  if [ -n "$standin_pid" ]; then
    kill "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
  fi
  rm -rf "$state"
}
trap cleanup EXIT

echo "== stand-in service"
# The stand-in prints one line once it accepts connections; reading it is the wait.
exec 3< <(exec /usr/bin/python3 "$repo/tests/standin/standin.py" --port 0 --state-dir "$state" \
  --fixture "$repo/demo/fixture.json" 2>"$state/standin.log")
standin_pid=$!
if ! read -r -t 60 -u 3 ready || [[ "$ready" != "standin ready "* ]]; then
  echo "the stand-in did not start:" >&2
  cat "$state/standin.log" >&2
  exit 1
fi
port="${ready#*port=}"
port="${port%% *}"
ca="${ready#*ca=}"
echo "proxy http://127.0.0.1:$port, CA $ca"

out="$repo/demo-output"
rm -rf "$out"
mkdir -p "$out"
cp "$repo/demo/config.json" "$out/config.json"

echo "== report (demo-output/config.json)"
set +e
(
  cd "$out"
  exec env -u HTTP_PROXY -u http_proxy -u https_proxy -u ALL_PROXY -u all_proxy -u NO_PROXY -u no_proxy \
    -u SSL_CERT_DIR -u DEBUG HTTPS_PROXY="http://127.0.0.1:$port" SSL_CERT_FILE="$ca" "$tool" -c config.json
)
status=$?
set -e

echo "== files written under demo-output/"
(cd "$out" && find . -type f ! -name config.json -printf '%P  %s bytes\n' | sort)
if [ -f "$out/corp.example.zone" ]; then
  echo "== head of demo-output/corp.example.zone"
  head -n 12 "$out/corp.example.zone"
fi

echo "== what the stand-in saw"
/usr/bin/python3 - "$repo/tests/standin" "$port" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1])
import standin
control = standin.Control(int(sys.argv[2]))
api = control.api_log()
problems = control.problems()
print("%d signed calls on %d connection(s); %s" % (
    len(api), len({e["conn"] for e in api}),
    "every signature, parameter and header checked out" if not problems else "problems:"))
for line in problems:
    print("  " + line)
EOF

echo "== tool exit status $status"
exit "$status"
