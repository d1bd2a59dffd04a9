#!/usr/bin/env python3
"""The yardstick of a question through the database server, run as a process
of its own (Debian's SQLite through python3's sqlite3 module): what a
question must do at the least, an FTS5 bm25() top 10 over the articles and
one durable insert of the answer (its own transaction, synchronous FULL,
write-ahead log), by `connections` threads at once for `seconds`.

Arguments: database file to make, seconds, connections, then the articles
as title/content pairs (one argument each) and, last, the question.
Prints "yardstick_per_s N" and "yardstick_p99_ms N"."""
import math
import sqlite3
import sys
import threading
import time


def main():
    db_file, seconds, connections = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    question = sys.argv[-1]
    pairs = sys.argv[4:-1]
    con = sqlite3.connect(db_file, isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("CREATE VIRTUAL TABLE IF NOT EXISTS fts USING fts5(title, content)")
    con.execute("CREATE TABLE IF NOT EXISTS talks(id INTEGER PRIMARY KEY, content TEXT, "
                "created REAL)")
    if con.execute("SELECT count(*) FROM fts").fetchone()[0] == 0:
        con.executemany("INSERT INTO fts(title, content) VALUES(?, ?)",
                        [(pairs[i], pairs[i + 1]) for i in range(0, len(pairs) - 1, 2)])
    con.close()
    match = " OR ".join(question.split())
    query = "SELECT rowid, bm25(fts) FROM fts WHERE fts MATCH ? ORDER BY bm25(fts) LIMIT 10"
    latencies = [[] for _ in range(connections)]
    failed = []
    start_line = threading.Barrier(connections + 1)

    def worker(index):
        c = sqlite3.connect(db_file, isolation_level=None, timeout=30, check_same_thread=False)
        c.execute("PRAGMA synchronous=FULL")
        start_line.wait()
        end = time.perf_counter() + seconds
        try:
            while time.perf_counter() < end:
                t0 = time.perf_counter()
                if not c.execute(query, (match,)).fetchall():
                    failed.append(index)
                    return
                c.execute("INSERT INTO talks(content, created) VALUES(?, ?)", (question, t0))
                latencies[index].append((time.perf_counter() - t0) * 1e3)
        finally:
            c.close()

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(connections)]
    for t in threads:
        t.start()
    start_line.wait()
    for t in threads:
        t.join()
    every = sorted(x for one in latencies for x in one)
    if failed or not every:
        print("yardstick_failed 1")
        return 1
    p99 = every[min(len(every) - 1, max(0, math.ceil(0.99 * len(every)) - 1))]
    print(f"yardstick_per_s {len(every) / seconds:.1f}")
    print(f"yardstick_p99_ms {p99:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
