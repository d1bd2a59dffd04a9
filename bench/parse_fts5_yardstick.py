#!/usr/bin/env python3
"""The FTS5 yardstick of parse_bench, run as a process of its own (Debian's
SQLite through python3's sqlite3 module): the same article texts indexed by
SQLite FTS5 with synchronous FULL in write-ahead-log mode, `batch` articles
a transaction.

Each language gets the tokenizer that does its work: Chinese articles go
into a table with the trigram tokenizer, which like the engine takes the
stretches of text without separators apart (unicode61 would take a whole
Chinese sentence as one token and index a fraction of what the engine
indexes); English articles into a table with unicode61. Both tables are in
the one file and each transaction holds the articles of both languages
(each table's in the corpus's order).

Arguments: corpus file (one article a line: language ("chs" or "enu") TAB
title TAB content), a database file to make, articles per transaction.
Prints "fts5_articles_per_s N", "fts5_written_bytes N" (this process's
write_bytes of /proc/self/io while indexing, the last checkpoint included),
"fts5_growth_bytes N", "fts5_cpu_s N" (this process's processor time while
indexing, as the rate without the last checkpoint) and "fts5_chinese_articles N"."""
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


def article(line):
    fields = line.rstrip("\n").split("\t", 2)
    while len(fields) < 3:
        fields.append("")
    return fields[0] == "chs", fields[1], fields[2]


def main():
    corpus, db_file, batch = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(corpus, encoding="utf-8") as f:
        rows = [article(line) for line in f]
    con = sqlite3.connect(db_file, isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    con.execute("CREATE VIRTUAL TABLE fts_chs USING fts5(title, content, tokenize='trigram')")
    con.execute("CREATE VIRTUAL TABLE fts_enu USING fts5(title, content, tokenize='unicode61')")
    insert = {True: "INSERT INTO fts_chs(title, content) VALUES(?, ?)",
              False: "INSERT INTO fts_enu(title, content) VALUES(?, ?)"}
    size_before = os.path.getsize(db_file)
    before = written()
    start = time.perf_counter()
    cpu_start = time.process_time()
    for first in range(0, len(rows), batch):
        part = rows[first:first + batch]
        con.execute("BEGIN")
        for chinese in (True, False):
            con.executemany(insert[chinese], ((t, c) for z, t, c in part if z == chinese))
        con.execute("COMMIT")
    elapsed = time.perf_counter() - start
    cpu = time.process_time() - cpu_start
    con.close()  # the last checkpoint
    print(f"fts5_articles_per_s {len(rows) / elapsed:.1f}")
    print(f"fts5_written_bytes {written() - before}")
    print(f"fts5_growth_bytes {os.path.getsize(db_file) - size_before}")
    print(f"fts5_cpu_s {cpu:.2f}")
    print(f"fts5_chinese_articles {sum(1 for r in rows if r[0])}")


if __name__ == "__main__":
    main()
