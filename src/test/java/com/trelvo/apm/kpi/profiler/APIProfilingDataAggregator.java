package com.trelvo.apm.kpi.profiler;

import java.util.ArrayList;
import java.util.List;

// Stand-in for the Java API aggregator: records the session metadata and
// every snapshot window it is asked for, and answers with what the test set.
public final class APIProfilingDataAggregator {
  private static final APIProfilingDataAggregator INSTANCE = new APIProfilingDataAggregator();

  // What ApiDataSnapshot returns (null: nothing); it throws when throwOnSnapshot.
  public static volatile byte[] snapshot = null;
  public static volatile boolean throwOnSnapshot = false;

  private static final List<long[]> windows = new ArrayList<>();
  private static final List<String> metadata = new ArrayList<>();

  public static APIProfilingDataAggregator getInstance() {
    return INSTANCE;
  }

  public void setSessionMetadata(String sessionId, String processId, String hostName, String groupSessionId,
      String backendId, String tenantId) {
    synchronized (APIProfilingDataAggregator.class) {
      metadata.add(String.join("|", sessionId, processId, hostName, groupSessionId, backendId, tenantId));
      APIProfilingDataAggregator.class.notifyAll();
    }
  }

  public byte[] ApiDataSnapshot(long start, long end) {
    synchronized (APIProfilingDataAggregator.class) {
      windows.add(new long[] {start, end});
      APIProfilingDataAggregator.class.notifyAll();
    }
    if (throwOnSnapshot) throw new IllegalStateException("no snapshot");
    return snapshot;
  }

  // ---- for the tests ----

  public static synchronized int windowCount() {
    return windows.size();
  }

  // {start, end} of the i-th snapshot asked for.
  public static synchronized long[] window(int i) {
    return windows.get(i);
  }

  public static synchronized String metadataCall(int i) {
    return metadata.get(i);
  }

  public static synchronized int metadataCount() {
    return metadata.size();
  }

  // Waits until at least n snapshots were asked for; false when the time ran out.
  public static synchronized boolean awaitWindows(int n, long millis) throws InterruptedException {
    long end = System.currentTimeMillis() + millis;
    while (windows.size() < n) {
      long left = end - System.currentTimeMillis();
      if (left <= 0) return false;
      APIProfilingDataAggregator.class.wait(left);
    }
    return true;
  }

  public static synchronized void reset() {
    windows.clear();
    metadata.clear();
    snapshot = null;
    throwOnSnapshot = false;
  }
}
