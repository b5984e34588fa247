import java.util.ArrayList;
import java.util.List;
import java.util.function.IntBinaryOperator;
import java.util.function.Supplier;

// Class-file fixture: switches at every padding position, try/finally,
// lambdas, wide constants and stack-map frames of every kind. main prints a
// result for each, so that a rewritten copy can be compared by its output.
public class ClassFileFixture {
    static final long BIG = 0x1234_5678_9ABC_DEF0L;
    static final double PI_ISH = 3.14159265358979;
    private int counter;
    private final List<String> log = new ArrayList<>();

    // The switch instruction starts at 4 (iload_0 bipush ixor), 1, 2 and 3.
    static int switchAt0(int k) {
        switch (k ^ 7) {
            case 0: return 10;
            case 1: return 11;
            case 2: return 12;
            case 3: return 13;
            default: return -1;
        }
    }

    static int switchAt1(int k) {
        switch (k) {
            case 5: return 50;
            case 6: return 60;
            case 7: return 70;
            default: return -2;
        }
    }

    static int switchAt2(int k) {
        switch (-k) {
            case -3: return 30;
            case -2: return 20;
            case -1: return 10;
            default: return -3;
        }
    }

    static int switchAt3(int k) {
        switch (k + 1) {
            case 1: return 1;
            case 2: return 2;
            case 3: return 3;
            default: return -4;
        }
    }

    static int lookupAt0(int k) {
        switch (k ^ 7) {
            case -100000: return 1;
            case 17: return 2;
            case 1000: return 3;
            default: return 0;
        }
    }

    static int lookupAt1(int k) {
        switch (k) {
            case 1: return 7;
            case 1000: return 8;
            case 1000000: return 9;
            default: return 0;
        }
    }

    static int lookupAt2(int k) {
        switch (-k) {
            case -1000: return 4;
            case 5: return 5;
            case 99999: return 6;
            default: return 0;
        }
    }

    static int lookupAt3(int k) {
        switch (k + 1) {
            case 2: return 21;
            case 3001: return 22;
            case -5: return 23;
            default: return 0;
        }
    }

    static String stringSwitch(String s) {
        switch (s) {
            case "alpha": return "A";
            case "beta": return "B";
            case "gamma": return "G";
            default: return "?";
        }
    }

    int tryFinally(int k) {
        try {
            counter += k;
            if (k == 3) throw new IllegalStateException("three");
            return counter;
        } catch (IllegalStateException e) {
            log.add(e.getMessage());
            return -counter;
        } finally {
            counter++;
            log.add("finally " + k);
        }
    }

    static int lambdas(int a, int b) {
        IntBinaryOperator add = (x, y) -> x + y;
        IntBinaryOperator mul = (x, y) -> x * y;
        Supplier<String> text = () -> "s" + a;
        return add.applyAsInt(a, b) * 100 + mul.applyAsInt(a, b) + text.get().length();
    }

    static double wideConstants(long n) {
        long x = BIG ^ n;
        double d = PI_ISH * n + 2.5e300 / 1e299;
        float f = 1.5f * n;
        return (x & 0xFFFF) + d + f;
    }

    // A frame after a long straight run: its offset delta lies near 63 and,
    // once instructions are inserted, beyond it.
    static int frameDeltas(int a) {
        int r = 0;
        if (a > 0) {
            r = a + 1;
        }
        r = r * 3 + a;
        r = r * 5 - a;
        r = r ^ 0x55;
        r = r + (a << 2);
        r = r * 7 + 1;
        r = r - (a >> 1);
        r = r * 11 + 2;
        r = r ^ (a * 13);
        r = r + 17;
        if (r > 1000) {
            r = r % 1000;
        }
        r = r * 19 + a;
        r = r * 23 - 5;
        r = r ^ 0x77;
        r = r + (a << 3);
        r = r * 29 + 3;
        r = r - (a >> 2);
        r = r * 31 + 4;
        r = r ^ (a * 37);
        r = r + 41;
        r = r * 43;
        r = r - 47;
        r = r ^ (a + 53);
        for (int i = 0; i < a; i++) {
            r += i;
        }
        return r;
    }

    // An object made across a branch: its frame holds Uninitialized(new).
    static StringBuilder uninitialized(boolean flag, String a, String b) {
        return new StringBuilder(flag ? a : b);
    }

    static long loops(int n) {
        long sum = 0;
        for (int i = 0; i < n; i++) {
            for (int j = 0; j < i; j++) {
                if ((i + j) % 3 == 0) continue;
                sum += (long) i * j;
            }
        }
        int k = n;
        while (k-- > 0) {
            sum ^= k;
        }
        return sum;
    }

    static int locals(int a) {
        int v0 = a, v1 = a + 1, v2 = a + 2, v3 = a + 3;
        long l0 = v0 * 2L;
        double d0 = v1 / 2.0;
        Object o = a > 5 ? "x" : Integer.valueOf(v2);
        return (int) (v3 + l0 + d0) + o.hashCode() % 7;
    }

    synchronized int synced(int a) {
        synchronized (log) {
            counter += a;
        }
        return counter;
    }

    public static void main(String[] args) {
        StringBuilder out = new StringBuilder();
        for (int k = -2; k < 10; k++) {
            out.append(switchAt0(k)).append(',').append(switchAt1(k)).append(',').append(switchAt2(k)).append(',')
               .append(switchAt3(k)).append(';');
        }
        for (int k : new int[] {0, 1, 2, 17 ^ 7, 1000, 1000000, -5, -1, 1000 ^ 7, 3000}) {
            out.append(lookupAt0(k)).append(lookupAt1(k)).append(lookupAt2(k)).append(lookupAt3(k)).append(' ');
        }
        for (String s : new String[] {"alpha", "beta", "gamma", "delta"}) out.append(stringSwitch(s));
        ClassFileFixture f = new ClassFileFixture();
        for (int k = 0; k < 5; k++) out.append(' ').append(f.tryFinally(k));
        out.append(' ').append(f.log);
        out.append(' ').append(lambdas(6, 7)).append(' ').append(wideConstants(12345));
        for (int a = -1; a < 40; a += 7) out.append(' ').append(frameDeltas(a));
        out.append(' ').append(uninitialized(true, "yes", "no")).append(uninitialized(false, "yes", "no"));
        out.append(' ').append(loops(50)).append(' ').append(locals(3)).append(' ').append(locals(9));
        out.append(' ').append(f.synced(4)).append(' ').append(BigMethod.run(3));
        System.out.println(out);
    }
}
