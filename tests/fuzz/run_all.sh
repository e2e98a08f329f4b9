#!/usr/bin/env bash
# Runs every fuzz target of a fuzz-preset build for a fixed time each, starting from a copy of its
# seed corpus (the checked-in seeds are never written to), and prints one line per target.
#
#   tests/fuzz/run_all.sh BUILD_DIR SECONDS [JUNIT_XML]
#
# All targets run at once (PELBUX_TEST_JOBS caps how many): the time is fixed per target, so
# side by side they share the processors and the whole run ends after one period. The
# lines come out in the targets' order.
#
# Exits 1 when any target crashes, fails a property, leaks or times out; the input that did it is
# kept under the work directory named in the line. With JUNIT_XML, writes one testcase per
# target there as well.
set -uo pipefail

if (($# < 2)); then
  echo "usage: $0 BUILD_DIR SECONDS [JUNIT_XML]" >&2
  exit 2
fi
build=$1
seconds=$2
junit=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
targets=(fuzz_json_read fuzz_connect_config fuzz_sign_in_link fuzz_core_output fuzz_netdev fuzz_uplink
         fuzz_gate_reply fuzz_cert_names fuzz_socks5_reply fuzz_server_hello)

work=$(mktemp -d "${TMPDIR:-/tmp}/pelbux-fuzz.XXXXXX")
failed=0
cases=()

xml_escape() {
  sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/"/\&quot;/g' \
      -e 's/[^[:print:]\t]//g'
}

# One target: its line goes to $dir/line, its testcase to $dir/case, its failure flag to $dir/failed.
run_one() {
  local t=$1 bin=$build/fuzz/$1 dir=$work/$1 start status detail rc runs artifact message elapsed
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp "$here/corpus/$t/"* "$dir/corpus/" 2>/dev/null || true
  start=$(date +%s)
  if [[ ! -x $bin ]]; then
    status=missing
    detail="no executable at $bin"
  else
    # Leaks count as faults; each input gets at most 10 s; inputs stay small like real ones. A
    # smaller quarantine and shorter allocation stacks double the speed of the allocating targets.
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:malloc_context_size=8:quarantine_size_mb=16 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/corpus" >"$dir/log" 2>&1
    rc=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
    if ((rc == 0)); then
      status=ok
      detail="${runs:-?} runs, corpus $(ls "$dir/corpus" | wc -l) inputs"
    else
      status=FAILED
      artifact=$(ls "$dir/artifacts" 2>/dev/null | head -1)
      detail="exit $rc, input ${artifact:+$dir/artifacts/$artifact}, log $dir/log"
    fi
  fi
  elapsed=$(($(date +%s) - start))
  {
    printf '%-22s %-7s %4ss  %s\n' "$t" "$status" "$elapsed" "$detail"
    if [[ $status != ok ]]; then
      [[ -f $dir/log ]] && grep -m1 -E 'ERROR: |property failed|runtime error' "$dir/log" | sed 's/^/    /'
    fi
  } >"$dir/line"
  if [[ $status != ok ]]; then
    : >"$dir/failed"
    message=$( { echo "$detail"; [[ -f $dir/log ]] && tail -n 60 "$dir/log"; } | xml_escape)
    echo "<testcase classname=\"fuzz\" name=\"$t\" time=\"$elapsed\"><failure message=\"$status\">$message</failure></testcase>" >"$dir/case"
  else
    echo "<testcase classname=\"fuzz\" name=\"$t\" time=\"$elapsed\"/>" >"$dir/case"
  fi
}

jobs=${PELBUX_TEST_JOBS:-${#targets[@]}}
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
  run_one "$t" &
done
wait

for t in "${targets[@]}"; do
  cat "$work/$t/line"
  [[ -f $work/$t/failed ]] && failed=1
  cases+=("$(cat "$work/$t/case")")
done

if [[ -n $junit ]]; then
  mkdir -p "$(dirname "$junit")"
  {
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo "<testsuite name=\"fuzz\" tests=\"${#targets[@]}\">"
    printf '%s\n' "${cases[@]}"
    echo '</testsuite>'
  } >"$junit"
fi

# A clean run leaves nothing behind; a failing one keeps its inputs and logs.
if ((failed)); then
  echo "fuzz: failures kept in $work"
else
  rm -rf "$work"
fi
exit $failed
