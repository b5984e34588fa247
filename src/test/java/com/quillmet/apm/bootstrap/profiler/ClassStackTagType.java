package com.quillmet.apm.bootstrap.profiler;

// Stand-in for the host agent's tag types.
public enum ClassStackTagType {
  API
}
