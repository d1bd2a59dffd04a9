#!/usr/bin/env python3
"""The SQLite FTS5 yardstick of kb_bench, run as a process of its own: the
database server loads only SQLCipher, this runs Debian's SQLite (python3's
sqlite3 module, which is built with FTS5).

Arguments: corpus file (one article a line: title TAB keywords separated by
spaces), questions file (one question a line: keywords separated by
spaces), a database file to make, seconds to spend on questions.
Prints "fts5_insert_per_s N", then "fts5_question_median_us N" and
"fts5_question_p99_us N" (bm25() top 10 of the question's keywords joined
by OR)."""
import math
import sqlite3
import sys
import time

BATCH = 10000


def main():
    corpus, questions, db_file, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    with open(corpus, encoding="utf-8") as f:
        rows = [line.rstrip("\n").split("\t") for line in f]
    with open(questions, encoding="utf-8") as f:
        asked = [" OR ".join(line.split()) for line in f if line.strip()]
    con = sqlite3.connect(db_file, isolation_level=None)
    con.execute("PRAGMA synchronous=OFF")
    con.execute("CREATE VIRTUAL TABLE fts USING fts5(title, body)")
    start = time.perf_counter()
    for first in range(0, len(rows), BATCH):
        con.execute("BEGIN")
        con.executemany("INSERT INTO fts(rowid,title,body) VALUES(?,?,?)",
                        ((first + i + 1, r[0], r[1]) for i, r in enumerate(rows[first:first + BATCH])))
        con.execute("COMMIT")
    elapsed = time.perf_counter() - start
    print(f"fts5_insert_per_s {len(rows) / elapsed:.1f}", flush=True)

    query = "SELECT rowid, bm25(fts) FROM fts WHERE fts MATCH ? ORDER BY bm25(fts) LIMIT 10"
    for match in asked:  # warm the page cache as the other side's warm-up does
        con.execute(query, (match,)).fetchall()
    micros = []
    deadline = time.perf_counter() + seconds
    i = 0
    while time.perf_counter() < deadline or i < len(asked):
        match = asked[i % len(asked)]
        i += 1
        t0 = time.perf_counter()
        con.execute(query, (match,)).fetchall()
        micros.append((time.perf_counter() - t0) * 1e6)
    micros.sort()

    def at(fraction):
        return micros[min(len(micros) - 1, max(0, math.ceil(fraction * len(micros)) - 1))]

    print(f"fts5_question_median_us {at(0.5):.1f}")
    print(f"fts5_question_p99_us {at(0.99):.1f}")
    con.close()


if __name__ == "__main__":
    main()
