import java.util.function.IntSupplier;

// A small class with one of each part the image walks: a constant field,
// wide constants, a switch, a handler, frames, a lambda, an inner class.
public class MutationFixture implements Runnable {
    static final long WIDE = 0x0102030405060708L;
    private int seen;

    public void run() {
        seen++;
    }

    static int pick(int k, Object o) {
        int r;
        switch (k) {
            case 1: r = 10; break;
            case 2: r = 20; break;
            case 3: r = 30; break;
            default: r = (int) (WIDE >> k);
        }
        try {
            r += o.hashCode();
        } catch (NullPointerException e) {
            r = -r;
        }
        for (int i = 0; i < k; i++) r ^= i;
        IntSupplier s = () -> k * 2;
        return r + s.getAsInt() + new Object() { int twice() { return 2; } }.twice();
    }
}
