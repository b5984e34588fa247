#!/usr/bin/env bash
# Through a System.load: a recording over 10 MiB is replaced by the error text and still deleted
# (with a stand-in that has getActualInterval0).
# slow: waits out a whole recording cycle (60 s).
source "$(dirname "$0")/lib/session.sh"
session_case load 11000000 "$ZRA_ASPROF_STANDIN"
