#!/usr/bin/env python3
"""The FTS5 yardstick of parse_bench, run as a process of its own (Debian's
SQLite through python3's sqlite3 module): the same article texts indexed by
SQLite FTS5 with synchronous FULL in write-ahead-log mode, `batch` articles
a transaction.

Arguments: corpus file (one article a line: title TAB content), a database
file to make, articles per transaction. Prints "fts5_articles_per_s N",
"fts5_written_bytes N" (this process's write_bytes of /proc/self/io while
indexing, the last checkpoint included) and "fts5_growth_bytes N"."""
import os
import sqlite3
import sys
import time


def written():
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    return 0


def main():
    corpus, db_file, batch = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(corpus, encoding="utf-8") as f:
        rows = [line.rstrip("\n").split("\t", 1) for line in f]
    con = sqlite3.connect(db_file, isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    con.execute("CREATE VIRTUAL TABLE fts USING fts5(title, content)")
    size_before = os.path.getsize(db_file)
    before = written()
    start = time.perf_counter()
    for first in range(0, len(rows), batch):
        con.execute("BEGIN")
        con.executemany("INSERT INTO fts(title, content) VALUES(?, ?)",
                        (r if len(r) == 2 else (r[0], "") for r in rows[first:first + batch]))
        con.execute("COMMIT")
    elapsed = time.perf_counter() - start
    con.close()  # the last checkpoint
    print(f"fts5_articles_per_s {len(rows) / elapsed:.1f}")
    print(f"fts5_written_bytes {written() - before}")
    print(f"fts5_growth_bytes {os.path.getsize(db_file) - size_before}")


if __name__ == "__main__":
    main()
