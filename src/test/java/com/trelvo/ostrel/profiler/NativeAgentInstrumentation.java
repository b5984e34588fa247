package com.trelvo.ostrel.profiler;

import java.io.FileDescriptor;

/** Fixture of the companion class whose natives the instrumented JDK methods call. */
public final class NativeAgentInstrumentation {
    private NativeAgentInstrumentation() {}

    public static native void startHrTimer();

    public static native int recordFileReadSample(int count, Object stream);

    public static native int recordRandomAccessFileReadSample(int count, Object stream);

    public static native void recordRandomAccessFileWriteSample(Object stream, int count);

    public static native void recordFileWriteSample(Object stream, int count);

    public static native int recordSocketReadSample(int count, Object stream);

    public static native void recordSocketWriteSample(Object stream, int count);

    public static native int recordFileWriteSampleNoFD(int count, Object owner, FileDescriptor fd);

    public static native int recordFileReadSampleNoFD(int count, Object owner, FileDescriptor fd);

    public static native int recordSocketWriteSampleNoFD(int count, Object owner, FileDescriptor fd);

    public static native int recordSocketReadSampleNoFD(int count, Object owner, FileDescriptor fd);

    public static native long recordFileWriteLongSampleNoFD(long count, Object owner, FileDescriptor fd);

    public static native long recordFileReadLongSampleNoFD(long count, Object owner, FileDescriptor fd);

    public static native long recordSocketWriteLongSampleNoFD(long count, Object owner, FileDescriptor fd);

    public static native long recordSocketReadLongSampleNoFD(long count, Object owner, FileDescriptor fd);

    public static native void _newObj(Object object);

    public static native void _newArr(Object object);
}
