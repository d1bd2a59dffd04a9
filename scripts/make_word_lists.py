#!/usr/bin/env python3
"""Makes the standard word lists of the install tree.

words/chs/words.txt  Chinese words of 2 to 8 ideographs from the jieba
                     dictionary (python3-jieba), those used at least
                     --min-frequency times in its corpus.
words/enu/words.txt  English words of 2 to 16 ASCII letters from the
                     wamerican list, without possessives and without the
                     English stop words of data/words/enu/ignore_words.txt
                     (those stay plain words: a listed word weighs twice
                     as much in a question as one standing alone).

Both are written as UTF-8 with a byte-order mark, one word per line,
sorted, with ";;;" comment lines naming the source. The engine's window
grows with the longest standard word, so no word longer than 16 UTF-16
units is written.
"""
import argparse
import os
import re
import sys

CJK_WORD = re.compile(r"^[\u4e00-\u9fff]{2,8}$")
ENGLISH_WORD = re.compile(r"^[A-Za-z]{2,16}$")


def read_ignore_words(path):
    words = set()
    if os.path.exists(path):
        with open(path, encoding="utf-8-sig") as handle:
            for line in handle:
                line = line.strip()
                if line and not line.startswith(";;;"):
                    words.add(line.lower())
    return words


def chinese_words(dictionary, min_frequency):
    words = set()
    with open(dictionary, encoding="utf-8") as handle:
        for line in handle:
            parts = line.split()
            if len(parts) < 2 or not CJK_WORD.match(parts[0]):
                continue
            try:
                frequency = int(parts[1])
            except ValueError:
                continue
            if frequency >= min_frequency:
                words.add(parts[0])
    return sorted(words)


def english_words(word_list, stop_words):
    words = set()
    with open(word_list, encoding="utf-8", errors="replace") as handle:
        for line in handle:
            word = line.strip()
            if ENGLISH_WORD.match(word) and word.lower() not in stop_words:
                words.add(word.lower())
    return sorted(words)


def write_list(path, source, words):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    text = ";;; Standard words made from %s by scripts/make_word_lists.py\n" % source
    text += "".join(word + "\n" for word in words)
    data = b"\xef\xbb\xbf" + text.encode("utf-8")
    if os.path.exists(path):
        with open(path, "rb") as handle:
            if handle.read() == data:
                os.utime(path)
                return
    temporary = path + ".tmp"
    with open(temporary, "wb") as handle:
        handle.write(data)
    os.replace(temporary, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jieba", required=True, help="jieba's dict.txt")
    parser.add_argument("--english", required=True, help="the wamerican word list")
    parser.add_argument("--data", required=True, help="data/words of the repository")
    parser.add_argument("--out", required=True, help="the words folder of the install tree")
    parser.add_argument("--min-frequency", type=int, default=5)
    args = parser.parse_args()
    for path in (args.jieba, args.english):
        if not os.path.exists(path):
            sys.exit("%s is missing: run scripts/packages.sh (python3-jieba, wamerican)" % path)
    chinese = chinese_words(args.jieba, args.min_frequency)
    stop_words = read_ignore_words(os.path.join(args.data, "enu", "ignore_words.txt"))
    english = english_words(args.english, stop_words)
    write_list(os.path.join(args.out, "chs", "words.txt"), "python3-jieba (jieba/dict.txt)",
               chinese)
    write_list(os.path.join(args.out, "enu", "words.txt"), "wamerican (/usr/share/dict)", english)


if __name__ == "__main__":
    main()
