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

# class_request <session> <conversation> <class>: a class-bytes request.
class_request() {
  request "metadata { session_id: \"$1\" conversation_id: \"$2\" }
  payload { get_compiled_file { fullyQualifiedClassName: \"$3\" } }"
}

# class_answers: the CompiledClassFile answers received so far, in order, one
# base64 line each.
class_answers() {
  target_ask bytes "sendControlResponse:CompiledClassFile" | sed -n 's/^bytes //p'
}

# decode_answer <base64>: the PControlResponse as text.
decode_answer() {
  base64 -d <<<"$1" | protoc -I "$PROTO_DIR" --decode="$PKG.PControlResponse" qor-protocol.proto
}

# decode_answers <file>: all CompiledClassFile answers so far, decoded, each
# after a line "answer", into the file.
decode_answers() {
  local answer
  while read -r answer; do
    printf 'answer\n%s\n' "$(decode_answer "$answer")"
  done < <(class_answers) >"$1"
}

# answer_of <decoded answers file> <conversation>: that conversation's one
# answer; fails when it has none or more.
answer_of() {
  local answers
  answers=$(awk -v want="conversation_id: \"$2\"" '/^answer$/ { if (keep) print block; block = ""; keep = 0; next }
    { block = block $0 "\n"; if (index($0, want)) keep = 1 } END { if (keep) print block }' "$1")
  [ "$(grep -cF "conversation_id: \"$2\"" <<<"$answers")" -eq 1 ] || fail "conversation $2 not answered once:
$(cat "$1")"
  echo "$answers"
}

# class_file_bytes: the compiledClassFile of the decoded answer on standard
# input, as bytes (protoc writes them C-escaped).
class_file_bytes() {
  perl -ne 'next unless /^\s*compiledClassFile: "(.*)"$/;
    my $s = $1; my %c = (n => "\n", r => "\r", t => "\t");
    $s =~ s{\\([0-7]{1,3}|.)}{ my $e = $1; $e =~ /^[0-7]/ ? chr(oct($e)) : ($c{$e} // $e) }ge;
    binmode STDOUT; print $s;'
}

# wait_for_call <call> <seconds> [count]: until ProfilerService recorded the
# call, count times (default once). The list is read whole: a grep that stops
# at its first match would end the writer with SIGPIPE and fail the pipeline.
wait_for_call() {
  local end=$((SECONDS + $2))
  until [ "$(grep -cx "call $1" <<<"$(target_ask calls)")" -ge "${3:-1}" ]; do
    [ "$SECONDS" -lt "$end" ] || fail "no call [$1]: $(target_ask calls)"
    sleep 0.5
  done
}

# A telemetry report goes to the stream reporter as one bulk per metric, and
# the reporter's queue holds 16 KiB: on a busy machine some bulks find it
# full. The agent then logs this line, without the metric (its name is in the
# bulk's gzipped bytes only), at most once each QUEUE_FULL_RATE seconds for
# all bulks, the next line counting the drops in between. Which metric's bulk
# is missing is told from the bulks that came (bulk_lost).
QUEUE_FULL="Data report TelemetryGenericDataBulk of [0-9]* bytes lost: the stream reporter queue is full"
QUEUE_FULL_RATE=120
# Bulks of a metric follow each other one tick of 50 ms apart, a few more on
# a busy machine; a dropped one leaves 5 s without its samples.
BULK_HOLE_MS=2500
# A time after every sample.
NEVER=99999999999999

# log_mark <log>: the log's length now, where an attempt begins.
log_mark() { wc -c <"$1"; }

# queue_full_logged <log> <mark> <until>: whether the agent said after the
# mark that it dropped a telemetry bulk on a full queue. A drop within the
# line's rate of the last one is said with the next line: waited for until
# SECONDS reaches the time given.
queue_full_logged() {
  until [ "$(tail -c +"$(($2 + 1))" "$1" | grep -c "$QUEUE_FULL")" -gt 0 ]; do
    [ "$SECONDS" -lt "$3" ] || return 1
    sleep 1
  done
}

# samples <decoded bulks> <names...>: "<name> <time> <value>" per sample of
# those metrics (protoc leaves a value of 0 out: it reads 0 here).
samples() {
  local file=$1
  shift
  awk -v names=" $* " '
    /^ *name: / { name = $2; gsub(/"/, "", name) }
    /^ *metrics_values \{/ { inside = index(names, " " name " ") > 0; t = ""; v = 0; next }
    inside && /^ *collect_time: / { t = $2 }
    inside && /^ *value: / { v = $2 }
    inside && /^ *\}/ { print name, t, v; inside = 0 }' "$file"
}

# bulk_spans <decoded bulks>: "<name> <first sample> <last sample>" per bulk.
bulk_spans() {
  awk '/^ *bulk_start_timestamp: / { s = $2 } /^ *bulk_end_timestamp: / { e = $2 }
    /^ *name: / { n = $2; gsub(/"/, "", n); print n, s, e; s = e = "" }' "$1"
}

# bulk_lost <spans> <name> <from> <to> [witness]: whether the bulk of that
# metric holding its samples from..to (ms) was dropped, later ones having
# come: its bulks leave a hole over BULK_HOLE_MS that overlaps from..to. With
# a witness, a metric of the same collector sampled each tick, the report's
# other bulks tell it at once, also for a metric sampled only at collections
# (heap figures at GC): a bulk of the witness overlapping from..to came
# without one of the metric overlapping it.
bulk_lost() {
  if [ -n "${5:-}" ]; then
    awk -v n="$2" -v w="$5" -v from="$3" -v to="$4" '
      $1 == w && $2 <= to && $3 >= from { ws[++k] = $2; we[k] = $3 }
      $1 == n { ns[++m] = $2; ne[m] = $3 }
      END {
        for (i = 1; i <= k; i++) {
          seen = 0
          for (j = 1; j <= m; j++) if (ns[j] <= we[i] && ne[j] >= ws[i]) seen = 1
          if (!seen) exit 0
        }
        exit 1
      }' "$1"
  else
    awk -v n="$2" '$1 == n { print $2, $3 }' "$1" | sort -n |
      awk -v from="$3" -v to="$4" -v hole="$BULK_HOLE_MS" '
        NR > 1 && $1 - end > hole && end < to && $1 > from { lost = 1 }
        NR == 1 || $2 > end { end = $2 }
        END { exit !lost }'
  fi
}

# api_tokens <name>: how many sampled calls of that API the decoded report on
# standard input holds (protoc leaves an id of 0 out: it reads 0 here).
api_tokens() {
  awk -v want="api_name: \"$1\"" '
    /^ *api_dictionary \{/ { dictionary = 1; key = 0 }
    dictionary && /^ *key: / { key = $2 }
    dictionary && index($0, want) { id = key; named = 1 }
    /^ *api_token \{/ { token = 1; api = 0; next }
    token && /^ *api_id: / { api = $2 }
    token && /^ *\}/ { count[api]++; token = 0 }
    END { print named ? count[id] + 0 : 0 }'
}

# report <call> [n]: the n-th (default first) payload of that call, gunzipped
# and decoded as PData.
report() {
  target_ask bytes "$1" | sed -n 's/^bytes //p' | sed -n "${2:-1}p" | base64 -d | gzip -dc |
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
  wait_for_call "sendControlResponse:ProfilingSessionStarted" 60
  wait_for_call "setSessionInfo:S1" 60
  asp="$folder/async-profiler/lib/asprof-calls.log"
  wait_for_text "$asp" "execute0 start," 60
  # A call inside the first recording's window, made first: on a busy machine
  # what follows may take a good part of the 60 s cycle.
  grep -qx "api done" <<<"$(target_ask api demo.api)" || fail "$mode: no API call"
  # The report that holds the call: the first recording's, unless that one had
  # stopped already when the call returned.
  local api_report=1
  if awk '/^execute0 start/ { n++ } /^stop0/ && n { found = 1 } END { exit !found }' "$asp"; then
    api_report=2
  fi
  # CPU and wall clock at the default intervals, then the recording's file.
  local want="start,jfr=7,jstackdepth=100,threads=true,safemode=0x40,event=cpu,interval=50ms,wall=50ms,filter=RANDOM"
  rec=$(sed -n "s/^execute0 $want,file=\(.*\.jfr\)\$/\1/p" "$asp" | head -1)
  [ -n "$rec" ] || fail "$mode: unexpected command line: $(cat "$asp")"
  # One start for the first cycle, up to the stop that ends it (the next
  # cycle's may have come since).
  awk '/^execute0 start/ { n++ } /^stop0/ && n { exit } END { exit n != 1 }' "$asp" ||
    fail "$mode: more than one start: $(cat "$asp")"

  # This variant adds no JVMTI capabilities: a class, even a loaded one, gets
  # the error answer, with the request's conversation id.
  grep -qx sent <<<"$(target_ask send "$(class_request S1 c-attached zra/fixtures/AttachTarget)")" ||
    fail "$mode: class-bytes request not handed over"
  wait_for_call "sendControlResponse:CompiledClassFile" 60
  decode_answers "$E2E_ROOT/$mode/answers.txt"
  decoded=$(answer_of "$E2E_ROOT/$mode/answers.txt" c-attached)
  grep -q "compiled_class_file" <<<"$decoded" || fail "$mode: not a class-file answer: $decoded"
  ! grep -q 'compiledClassFile: "[^"]' <<<"$decoded" || fail "$mode: class bytes from the attached variant"
  wait_for_line "$log" "Error response for class load request class zra/fixtures/AttachTarget"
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
    ! grep -q 'error_msg' <<<"$decoded" || fail "$mode: an error text: $decoded"
    # The call is sampled once, in one report: the first recording's, or the
    # second's only when the first had stopped before the call returned. The
    # second report comes a cycle later.
    [ "$api_report" = 1 ] ||
      echo "$mode: the first recording had stopped before the API call returned: the next report may hold it" >&2
    wait_for_call "sendProfileData:JFR" 150 2
    local second in_first in_second
    second=$(report "sendProfileData:JFR" 2)
    in_first=$(api_tokens demo.api <<<"$decoded")
    in_second=$(api_tokens demo.api <<<"$second")
    [ $((in_first + in_second)) -eq 1 ] ||
      fail "$mode: the API call sampled $in_first times in the first report, $in_second in the second: $decoded
$second"
    [ "$in_second" -eq 0 ] || [ "$api_report" = 2 ] ||
      fail "$mode: the API call returned during the first recording, and the second report holds it: $second"
  else
    grep -q 'error_msg: "JFR file size exceeds the limit 10m."' <<<"$decoded" || fail "$mode: no error text: $decoded"
    ! grep -q '^    data: "' <<<"$decoded" || fail "$mode: bytes of an oversized recording: $decoded"
    wait_for_line "$log" "JFR file size exceeds the limit 10m."
  fi
  [ ! -e "$rec" ] || fail "$mode: the recording $rec is still there"

  grep -qx sent <<<"$(target_ask send "$(stop_request S1)")" || fail "$mode: stop not handed over"
  wait_for_call "sendControlResponse:ProfilingSessionStopped" 60
  wait_for_text "$asp" "stop0" 60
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
