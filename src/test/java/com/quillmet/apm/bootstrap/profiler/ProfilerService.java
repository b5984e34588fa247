package com.quillmet.apm.bootstrap.profiler;

import java.util.ArrayList;
import java.util.List;

// Stand-in for the host agent's profiler service: records every call the
// native agent makes on it, in order, for the tests to read.
public final class ProfilerService {
  // What getWorkPath returns; tests set it before the agent binds the class.
  public static volatile String workPath = "/tmp/";
  // sendControlResponse and sendProfileData throw (after recording the call)
  // when given this type name.
  public static volatile String throwFor = null;
  // Byte arrays longer than this are recorded as null, so that many large
  // reports do not fill the test JVM's heap.
  public static volatile int keepBytesUpTo = Integer.MAX_VALUE;
  // sendControlResponse blocks, before recording the call, while given this
  // type name: a host that stopped taking answers (see hold and release).
  private static String holdFor = null;
  private static final Object HOLD = new Object();
  // sendControlResponse and sendProfileData do not return (after recording
  // the call) while given this type name: a host call that never ends.
  public static volatile String stallFor = null;

  private static final ProfilerService INSTANCE = new ProfilerService();
  private static final List<String> calls = new ArrayList<>();
  private static final List<byte[]> payloads = new ArrayList<>();
  private static final List<Boolean> daemons = new ArrayList<>();

  public static String getWorkPath() {
    record("getWorkPath", null);
    return workPath;
  }

  public static ProfilerService getInstance() {
    record("getInstance", null);
    return INSTANCE;
  }

  public void setSessionInfo(String sessionId) {
    record("setSessionInfo:" + sessionId, null);
  }

  public void sendControlResponse(String type, byte[] bytes) {
    awaitRelease(type);
    record("sendControlResponse:" + type, bytes);
    stall(type);
    if (type.equals(throwFor)) throw new IllegalStateException("sendControlResponse refused " + type);
  }

  public void sendProfileData(String type, byte[] bytes) {
    record("sendProfileData:" + type, bytes);
    stall(type);
    if (type.equals(throwFor)) throw new IllegalStateException("sendProfileData refused " + type);
  }

  private static void stall(String type) {
    while (type.equals(stallFor)) {
      try {
        Thread.sleep(10);
      } catch (InterruptedException e) {
        return;
      }
    }
  }

  // ---- for the tests ----

  private static synchronized void record(String call, byte[] bytes) {
    calls.add(call);
    payloads.add(bytes != null && bytes.length > keepBytesUpTo ? null : bytes);
    daemons.add(Thread.currentThread().isDaemon());
    ProfilerService.class.notifyAll();
  }

  public static synchronized int callCount() {
    return calls.size();
  }

  public static synchronized String call(int i) {
    return calls.get(i);
  }

  public static synchronized byte[] bytes(int i) {
    return payloads.get(i);
  }

  public static synchronized boolean onDaemon(int i) {
    return daemons.get(i);
  }

  // Waits until at least n calls were recorded; false when the time ran out.
  public static synchronized boolean awaitCalls(int n, long millis) throws InterruptedException {
    long end = System.currentTimeMillis() + millis;
    while (calls.size() < n) {
      long left = end - System.currentTimeMillis();
      if (left <= 0) return false;
      ProfilerService.class.wait(left);
    }
    return true;
  }

  public static void hold(String type) {
    synchronized (HOLD) {
      holdFor = type;
    }
  }

  public static void release() {
    synchronized (HOLD) {
      holdFor = null;
      HOLD.notifyAll();
    }
  }

  private static void awaitRelease(String type) {
    synchronized (HOLD) {
      while (type.equals(holdFor)) {
        try {
          HOLD.wait();
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
          return;
        }
      }
    }
  }

  public static synchronized void reset() {
    calls.clear();
    payloads.clear();
    daemons.clear();
  }
}
