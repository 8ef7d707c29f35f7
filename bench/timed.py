#!/usr/bin/env python3
"""Sends GET PATH one request after another on one keep-alive connection for SECONDS (at
least one request, however long it takes) and prints "<p50 ms> <max ms> <count>".
  timed.py PORT PATH SECONDS"""
import http.client
import sys
import time

port, path, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
times = []
end = time.monotonic() + seconds
while time.monotonic() < end or not times:
    start = time.monotonic()
    conn.request("GET", path)
    conn.getresponse().read()
    times.append((time.monotonic() - start) * 1000)
times.sort()
print("%.2f %.2f %d" % (times[(len(times) - 1) // 2], times[-1], len(times)))
