#!/usr/bin/env bash
# The macOS workflow runs only on GitHub's Macs; here it must at least load as YAML, keep its
# read-only permission and its three builds, and its check of the readings must run, and pass,
# against this machine's own `analyze --format json` with the same kinds of figures.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")/../.." && pwd)
workflow=$here/.github/workflows/macos.yml
py=
for p in python3 /usr/bin/python3; do
  if "$p" -c 'import yaml' 2>/dev/null; then py=$p; break; fi
done
[ -n "$py" ] || { echo "no python3 with PyYAML: skipped"; exit 77; }
tmp=$(mktemp -d)
cleanup() { kill "${burner:-}" "${holder:-}" 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT

# The workflow's structure, and its check written out as a file of its own.
"$py" - "$workflow" "$tmp/check.py" <<'PY'
import sys, yaml
w = yaml.safe_load(open(sys.argv[1]))
assert w["permissions"] == {"contents": "read"}, w.get("permissions")
job = w["jobs"]["test"]
chips = [m["chip"] for m in job["strategy"]["matrix"]["include"]]
assert chips == ["apple-silicon", "intel", "rosetta"], chips
steps = {s.get("name", ""): s for s in job["steps"]}
assert "softwareupdate --install-rosetta --agree-to-license" in steps["Rosetta and an Intel Homebrew"]["run"]
assert "otool -L" in steps["Which macOS the binary starts on"]["run"]
run = steps["A real run, its readings checked against the system's own"]["run"]
start = run.index("<<'PY'\n") + len("<<'PY'\n")
open(sys.argv[2], "w").write(run[start:run.index("\nPY\n", start)] + "\n")
PY

# The same children as on the Mac.
"$py" -c 'import time
t = time.time()
while time.time() - t < 4: pass' &
burner=$!
"$py" -c 'import time
b = bytearray(256 << 20)
for i in range(0, len(b), 4096): b[i] = 1
time.sleep(8)' &
holder=$!
sleep 2
"$build/kestoravin" analyze --format json > "$tmp/analyze.json"
mem_kib=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo)
swap_kib=$(awk '/^SwapTotal:/ {print $2}' /proc/meminfo)
# The burner's share of a core and the machine's process count depend on what else runs here, so
# this run asks only that the burner used some CPU and leaves the count out.
cat > "$tmp/reference.json" <<JSON
{"memory_total": $((mem_kib * 1024)), "cpu_count": $(getconf _NPROCESSORS_ONLN),
 "swap_total": "$(awk -v k="$swap_kib" 'BEGIN {printf "%.2fM", k / 1024}')",
 "burner": $burner, "burner_name": "$(basename "$(ps -o comm= -p "$burner")")", "burner_cpu": [0.5, 120],
 "holder": $holder, "holder_rss_kib": $(ps -o rss= -p "$holder")}
JSON
"$py" "$tmp/check.py" "$tmp/analyze.json" "$tmp/reference.json"
