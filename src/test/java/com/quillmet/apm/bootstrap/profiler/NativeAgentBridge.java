package com.quillmet.apm.bootstrap.profiler;

// Stand-in for the host agent's bridge class: the native agent registers
// these natives on it when its stream opens.
public final class NativeAgentBridge {
  public static native void sessionControl(byte[] request);

  public native void sendCallstackTag(CallStackTag tag);

  public native void removeCallstackTag(CallStackTag tag);

  public static native int getThreadID();
}
