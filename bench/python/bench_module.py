#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Python module's cost beside the C call, and its scaling over threads.

    bench_module.py LIBSTATICHEX [--rounds N] [--calls N] [--threads N]

1. make_image against GenStaticHexStr called through ctypes on the same
   five-line request (the values make_image is given, with its UUID and
   payload), interleaved in one process: each round alternates CALLS C
   calls with CALLS make_image calls, one of each in turn, so that both see
   the same machine state; the figure is the median of the rounds' ratios. The ctypes call's own
   overhead (about a microsecond against a millisecond of work) counts on
   the C side.
2. make_image on THREADS Python threads at once against one thread: images
   per second of all threads over those of one; beside it the same for the
   C call through ctypes (which releases the GIL too), the scaling that the
   machine allows at that moment.

The module comes from PYTHONPATH (e.g. <build>/python).
"""
import argparse
import ctypes
import statistics
import threading
import time

import statichex

BASE, CODE, SETUP_ID = 0x30000, "31415926", "7QXV"
UUID = "6F2C1D8A-3B4E-4C5D-9E8F-0A1B2C3D4E5F"
PAYLOAD = b"Hello, statichex!"
REQUEST = b"00030000\n31415926\n7QXV\n" + UUID.encode() + b"\nSGVsbG8sIHN0YXRpY2hleCE\n"
BUFFER_SIZE = 4096


def c_calls(entry, n):
    buffer = ctypes.create_string_buffer(BUFFER_SIZE)
    start = time.perf_counter()
    for _ in range(n):
        ctypes.memmove(buffer, REQUEST, len(REQUEST) + 1)
        if entry(buffer, BUFFER_SIZE) <= 0:
            raise RuntimeError("GenStaticHexStr refused the request")
    return time.perf_counter() - start


def module_calls(n):
    start = time.perf_counter()
    for _ in range(n):
        statichex.make_image(BASE, CODE, SETUP_ID, uuid=UUID, payload=PAYLOAD)
    return time.perf_counter() - start


def threaded(threads, n, calls=module_calls):
    barrier = threading.Barrier(threads + 1)

    def work():
        barrier.wait()
        calls(n)

    pool = [threading.Thread(target=work) for _ in range(threads)]
    for t in pool:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in pool:
        t.join()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("library")
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--calls", type=int, default=40)
    parser.add_argument("--threads", type=int, default=8)
    args = parser.parse_args()
    entry = ctypes.CDLL(args.library).GenStaticHexStr
    entry.argtypes = [ctypes.c_char_p, ctypes.c_int32]
    entry.restype = ctypes.c_int32

    c_calls(entry, 5)
    module_calls(5)
    ratios, c_times, m_times = [], [], []
    for _ in range(args.rounds):
        c = m = 0.0
        for _ in range(args.calls):  # call by call, so that both meet the same load
            c += c_calls(entry, 1)
            m += module_calls(1)
        ratios.append(m / c)
        c_times.append(c / args.calls)
        m_times.append(m / args.calls)
    print(f"make_image / GenStaticHexStr: {statistics.median(ratios):.3f} "
          f"(median of {args.rounds} rounds of {args.calls} calls each; "
          f"C {statistics.median(c_times) * 1e3:.3f} ms, make_image "
          f"{statistics.median(m_times) * 1e3:.3f} ms per image); fastest rounds "
          f"{min(m_times) / min(c_times):.3f} ({min(c_times) * 1e3:.3f} and "
          f"{min(m_times) * 1e3:.3f} ms), which a loaded machine disturbs least")

    # The same through ctypes, which releases the GIL around the C call: the
    # scaling that the machine itself allows at this moment.
    # Half a second of images per thread, so that starting the threads
    # counts for nothing.
    n = max(100, int(0.5 / statistics.median(c_times)))
    speedups = []
    for name, calls in (("make_image", module_calls),
                        ("GenStaticHexStr (ctypes)", lambda k: c_calls(entry, k))):
        one = min(threaded(1, n, calls) for _ in range(3))
        many = min(threaded(args.threads, n, calls) for _ in range(3))
        speedup = (args.threads * n / many) / (n / one)
        speedups.append(speedup)
        print(f"{name}: {args.threads} threads / 1 thread: {speedup:.2f}x images per second "
              f"({n / one:.0f} and {args.threads * n / many:.0f} images/s; best of 3)")
    print(f"make_image's speed-up / the C call's: {speedups[0] / speedups[1]:.3f} "
          "(goal: at least 0.9)")


if __name__ == "__main__":
    main()
