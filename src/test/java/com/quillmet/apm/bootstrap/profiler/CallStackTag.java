package com.quillmet.apm.bootstrap.profiler;

// Stand-in for the host agent's API call tag.
public class CallStackTag {
  private final ClassStackTagType type;
  private final String value;

  public CallStackTag(ClassStackTagType type, String value) {
    this.type = type;
    this.value = value;
  }

  public ClassStackTagType getType() {
    return type;
  }

  // The API's name; may be null.
  public String getValue() {
    return value;
  }

  @Override
  public String toString() {
    return "CallStackTag[" + type + "," + value + "]";
  }
}
