package com.navercorp.pinpoint.bootstrap.profiler;

// Stand-in for the Pinpoint-based agent's bridge class: the native agent
// registers these natives on it when the class is prepared.
public final class BrevNativeAgentBridge {
  public native void sendCallstackTag(CallStackTag tag);

  public native void removeCallstackTag(CallStackTag tag);
}
