#!/usr/bin/env bash
# The library exports the four JVM entry points and the C++ JNI_OnUnLoad,
# nothing else, and stays mapped once loaded.
source "$(dirname "$0")/lib/attach.sh"

got=$(nm -D --defined-only "$ZRA_AGENT_LIB" | awk '{ print $3 }' | sort)
want=$(printf '%s\n' Agent_OnAttach Agent_OnLoad Agent_OnUnload JNI_OnLoad _Z12JNI_OnUnLoadP7JavaVM_Pv | sort)
[ "$got" = "$want" ] || fail "exported:
$got"
[ "$(echo _Z12JNI_OnUnLoadP7JavaVM_Pv | c++filt)" = "JNI_OnUnLoad(JavaVM_*, void*)" ] || fail "unexpected JNI_OnUnLoad"
readelf -d "$ZRA_AGENT_LIB" | grep -q "Flags: NODELETE" || fail "not linked with -z nodelete"
readelf -d "$ZRA_AGENT_LIB" | grep -qF "Library soname: [libzra-native-agent.so]" || fail "wrong soname"
echo "exports: $(echo $got)"
