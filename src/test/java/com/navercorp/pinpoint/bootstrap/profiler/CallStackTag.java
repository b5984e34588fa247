package com.navercorp.pinpoint.bootstrap.profiler;

// Stand-in for the Pinpoint-based agent's API transaction tag.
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

  // The transaction type's name; may be null.
  public String getValue() {
    return value;
  }

  @Override
  public String toString() {
    return "CallStackTag[" + type + "," + value + "]";
  }
}
