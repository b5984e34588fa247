package com.trelvo.ostrel.profiler;

// Stand-in for the companion jar's scanner. It reports what it is told: the
// system properties zra.test.dependencies and zra.test.userPackages
// (comma-separated) at class load, or whatever a test stores in the fields
// below. A test may also make both scans throw, and count the scans.
public final class ArtifactsScanner {
  public static String[] dependencies = split(System.getProperty("zra.test.dependencies"));
  public static String[] userPackages = split(System.getProperty("zra.test.userPackages"));
  public static RuntimeException failure;
  public static int dependencyScans;
  public static int userPackageScans;

  private ArtifactsScanner() {}

  public static String[] scan4Dependencies() {
    dependencyScans++;
    if (failure != null) throw failure;
    return dependencies;
  }

  public static String[] scan4userPackages() {
    userPackageScans++;
    if (failure != null) throw failure;
    return userPackages;
  }

  private static String[] split(String list) {
    return list == null || list.isEmpty() ? new String[0] : list.split(",");
  }
}
