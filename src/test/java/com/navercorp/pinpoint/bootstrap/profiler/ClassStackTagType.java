package com.navercorp.pinpoint.bootstrap.profiler;

// Stand-in for the Pinpoint-based agent's tag types.
public enum ClassStackTagType {
  API
}
