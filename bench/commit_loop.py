#!/usr/bin/env python3
"""The disk's own rate for the commit pattern of a rollback journal, the physical reference
for the write scenarios: create the journal, write it, fdatasync, fsync the directory, write
the database, fdatasync, unlink the journal. Prints commits per second.
  commit_loop.py DIR SECONDS"""
import os
import sys
import time

directory, seconds = sys.argv[1], float(sys.argv[2])
db_path = os.path.join(directory, "commit-loop.db")
journal = db_path + "-journal"
page = b"\0" * 4096
db = os.open(db_path, os.O_RDWR | os.O_CREAT, 0o644)
os.write(db, page * 16)
dir_fd = os.open(directory, os.O_RDONLY)
n = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    j = os.open(journal, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(j, page * 2)
    os.fdatasync(j)
    os.fsync(dir_fd)
    os.pwrite(db, page, 4096 * (n % 16))
    os.fdatasync(db)
    os.close(j)
    os.unlink(journal)
    n += 1
os.close(dir_fd)
os.close(db)
os.unlink(db_path)
print("%.0f" % (n / seconds))
