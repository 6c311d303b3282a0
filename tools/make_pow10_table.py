#!/usr/bin/env python3
# Writes shared/pow10_table.inc: 10^k scaled into [2^127, 2^128) and rounded to nearest.
import sys

K_MIN, K_MAX = -300, 345

def entry(k):
    # Returns (p, b) with p = round(10^k / 2^b) and 2^127 <= p < 2^128.
    num, den = (10 ** k, 1) if k >= 0 else (1, 10 ** -k)
    b = num.bit_length() - den.bit_length() - 127
    while True:
        n, d = (num, den << b) if b >= 0 else (num << -b, den)
        p = (2 * n + d) // (2 * d)
        if p >= 1 << 128:
            b += 1
        elif p < 1 << 127:
            b -= 1
        else:
            return p, b

out = sys.stdout
out.write("// 128-bit powers of ten for the 17-digit formatter, made by tools/make_pow10_table.py.\n")
out.write("// Entry k - pow10_min is {hi, lo, b} with hi:lo = round(10^k / 2^b) in [2^127, 2^128).\n")
out.write("inline constexpr int pow10_min = %d;\n" % K_MIN)
out.write("inline constexpr int pow10_max = %d;\n" % K_MAX)
out.write("inline constexpr pow10_entry pow10_table[] = {\n")
for k in range(K_MIN, K_MAX + 1):
    p, b = entry(k)
    out.write("    {0x%016xull, 0x%016xull, %d},\n" % (p >> 64, p & ((1 << 64) - 1), b))
out.write("};\n")
