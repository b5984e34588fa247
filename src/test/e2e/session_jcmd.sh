#!/usr/bin/env bash
# A profiling session through a jcmd attach, with async-profiler lacking
# getActualInterval0 as public builds do: the start's answer, the
# async-profiler command line, the first recording sent with the API sample
# and the command line's interval, and deleted, and the stop.
# slow: waits out a whole recording cycle (60 s).
source "$(dirname "$0")/lib/session.sh"
session_case jcmd ""
