# Helpers of the session cases: control requests encoded with protoc and
# handed to the application, and the reports it received, decoded.
source "$(dirname "${BASH_SOURCE[0]}")/attach.sh"

PROTO_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../../proto" && pwd)
PKG=com.trelvo.ostrel.profiler.qor.v1

# request <text format of a PControlRequest>: its bytes in base64.
request() {
  protoc -I "$PROTO_DIR" --encode="$PKG.PControlRequest" qor-protocol.proto <<<"$1" | base64 -w0
}

start_request() {
  request "metadata { session_id: \"$1\" process_id: \"77\"
    additional_params { key: \"backendServiceId\" value: \"be-1\" } }
  payload { start_profiling_session {
    profile_details { key: CPU value: 1 } profile_details { key: LATENCY value: 1 } } }"
}

stop_request() {
  request "metadata { session_id: \"$1\" } payload { stop_profiling_session { reason: \"user\" } }"
}

# wait_for_call <call> <seconds>: until ProfilerService recorded the call.
wait_for_call() {
  local end=$((SECONDS + $2))
  until target_ask calls | grep -qx "call $1"; do
    [ "$SECONDS" -lt "$end" ] || fail "no call [$1]: $(target_ask calls)"
    sleep 0.5
  done
}

# report <call>: the first payload of that call, gunzipped and decoded as PData.
report() {
  target_ask bytes "$1" | sed -n 's/^bytes //p' | head -1 | base64 -d | gzip -dc |
    protoc -I "$PROTO_DIR" --decode="$PKG.PData" qor-protocol.proto
}

# session_case <mode> <recording size or ""> [stand-in]: a session through the
# mode's attach, one recording cycle, its report and the stop. The stand-in
# lacking getActualInterval0, as public async-profiler builds do, is the
# default; the report then carries the command line's interval.
session_case() {
  local mode=$1 size=$2 standin=${3:-$ZRA_ASPROF_NOINTERVAL_STANDIN} folder lib calls decoded asp rec
  folder="$E2E_ROOT/$mode/install/lib/native"
  lib=$(attach_install "$folder" "$standin")
  [ -z "$size" ] || echo "size=$size" >"$folder/async-profiler/lib/asprof-control"
  target_start "$mode"
  attach "$mode" "$lib" || fail "$mode: the attach failed"
  local log
  log=$(target_log)
  wait_for_line "$log" "APMBridge is ready"
  # The stand-in's own console lines may come along with an answer.
  grep -qx sent <<<"$(target_ask send "$(start_request S1)")" || fail "$mode: start not handed over"
  wait_for_call "sendControlResponse:ProfilingSessionStarted" 20
  wait_for_call "setSessionInfo:S1" 20
  asp="$folder/async-profiler/lib/asprof-calls.log"
  wait_for_text "$asp" "execute0 start," 20
  # CPU and wall clock at the default intervals, then the recording's file.
  local want="start,jfr=7,jstackdepth=100,threads=true,safemode=0x40,event=cpu,interval=50ms,wall=50ms,filter=RANDOM"
  rec=$(sed -n "s/^execute0 $want,file=\(.*\.jfr\)\$/\1/p" "$asp" | head -1)
  [ -n "$rec" ] || fail "$mode: unexpected command line: $(cat "$asp")"
  [ "$(grep -c '^execute0 start' "$asp")" -eq 1 ] || fail "$mode: more than one start: $(cat "$asp")"

  # A call inside the first recording's window.
  grep -qx "api done" <<<"$(target_ask api demo.api)" || fail "$mode: no API call"

  # One whole cycle: the first recording goes out.
  wait_for_call "sendProfileData:JFR" 90
  decoded=$(report "sendProfileData:JFR")
  grep -q 'session_id: "S1"' <<<"$decoded" || fail "$mode: no session id in the report: $decoded"
  # The sampling interval: async-profiler's own, or the command line's 50 ms.
  local interval=10
  if [ "$standin" = "$ZRA_ASPROF_NOINTERVAL_STANDIN" ]; then
    interval=50
    wait_for_line "$log" "Java_one_profiler_AsyncProfiler_getActualInterval0 not found, recordings report the interval of the command line"
  fi
  awk -v want="value: \"$interval\"" '/key: "wallProfilingInterval"/ { getline; if (index($0, want)) found = 1 }
    END { exit !found }' <<<"$decoded" || fail "$mode: not the interval $interval: $decoded"
  if [ -z "$size" ]; then
    grep -q '^    data: "' <<<"$decoded" || fail "$mode: no recording bytes: $decoded"
    grep -q 'api_name: "demo.api"' <<<"$decoded" || fail "$mode: no API bulk: $decoded"
    grep -q 'api_token {' <<<"$decoded" || fail "$mode: no API token: $decoded"
    ! grep -q 'error_msg' <<<"$decoded" || fail "$mode: an error text: $decoded"
  else
    grep -q 'error_msg: "JFR file size exceeds the limit 10m."' <<<"$decoded" || fail "$mode: no error text: $decoded"
    ! grep -q '^    data: "' <<<"$decoded" || fail "$mode: bytes of an oversized recording: $decoded"
    wait_for_line "$log" "JFR file size exceeds the limit 10m."
  fi
  [ ! -e "$rec" ] || fail "$mode: the recording $rec is still there"

  grep -qx sent <<<"$(target_ask send "$(stop_request S1)")" || fail "$mode: stop not handed over"
  wait_for_call "sendControlResponse:ProfilingSessionStopped" 20
  wait_for_text "$asp" "stop0" 20
  ! grep -qE "\[(FATAL)\]" "$log" || fail "$mode: fatal lines in $log"
  # The recordings went to a folder of this user only, and none is left.
  local dumps="$TARGET_WORK//dumps"
  [ "$(stat -c %a "$dumps")" = 700 ] || fail "$mode: $dumps has mode $(stat -c %a "$dumps")"
  # The stop deletes the unfinished recording right after stop0 wrote it.
  local end=$((SECONDS + 20))
  until [ -z "$(ls -A "$dumps")" ]; do
    [ "$SECONDS" -lt "$end" ] || fail "$mode: recordings left: $(ls -A "$dumps")"
    sleep 0.05
  done
  target_stop
  ! grep -q 'WARNING in native method\|FATAL ERROR in native method\|exceeds capacity' "$TARGET_OUT" ||
    fail "$mode: JNI check warnings"
  echo "$mode: session reported"
}
