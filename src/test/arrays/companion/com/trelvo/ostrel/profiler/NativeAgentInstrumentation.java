package com.trelvo.ostrel.profiler;

// Companion stand-in for the array-allocation hook: _newArr is plain Java
// here and counts what it is handed, on the bootstrap class path as the
// companion jar is. No class initialiser and no native calls: hooked JDK
// code may call it while the JVM is still starting.
public final class NativeAgentInstrumentation {
    private static long arrays;
    private static long notArrays;

    private NativeAgentInstrumentation() {}

    public static synchronized void _newArr(Object array) {
        if (array instanceof Object[] || array instanceof int[] || array instanceof byte[]
                || array instanceof char[] || array instanceof long[] || array instanceof short[]
                || array instanceof boolean[] || array instanceof float[] || array instanceof double[]) {
            arrays++;
        } else {
            notArrays++;
        }
    }

    public static synchronized long arrays() {
        return arrays;
    }

    // Calls whose argument was not an array: the hook passed something else.
    public static synchronized long notArrays() {
        return notArrays;
    }
}
