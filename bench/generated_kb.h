// The generated knowledge base of ask_page_bench.sh (through ask_bench_kb)
// and dbserver_bench: articles of about 2 KB, every other one Chinese and
// the rest English, made of the shipped word lists' words with Zipf's
// popularity (bench_text.h), stored in bulk and indexed by the engine's own
// keyword extraction, as the parsing task would index them.
//
// Article n has the title "<words> q<n>" (a few words, English ones
// capitalised as titles are) and a text that ends with "ref<n>", which no
// other article's text holds as a whole word: an answer page that shows
// "ref<n>" shows article n. Beside the text as stored, each article has
// its words with a blank between every two (segmented): what a word
// tokenizer such as FTS5's unicode61 needs to index Chinese by words, so
// that a yardstick indexes the same words as the engine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_text.h"
#include "dbserver/engine/robot_lib.h"
#include "foundation/strings.h"

namespace GeneratedKb {

struct Article {
  int64_t number = 0;
  bool chinese = false;
  std::vector<std::u16string> titleWords;  // the title's words before "q<n>"
  std::u16string title;
  std::u16string content;
  std::string marker;            // "ref<n>", the end of the content
  std::string segmentedTitle;    // UTF-8, a blank between every two words
  std::string segmentedContent;  // UTF-8, a blank between every two words
};

// "Word" for "word" (ASCII letters only; Chinese words stay as they are).
inline std::u16string Capitalised(std::u16string word) {
  if (!word.empty() && word[0] >= u'a' && word[0] <= u'z') {
    word[0] = static_cast<char16_t>(word[0] - u'a' + u'A');
  }
  return word;
}

// A title's words joined as the title writes them (Chinese without blanks,
// English with them), then " q<n>".
inline std::u16string JoinTitle(const std::vector<std::u16string>& words, bool chinese, int64_t number) {
  std::u16string title;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0 && !chinese) {
      title += u' ';
    }
    title += words[i];
  }
  return title + FromUtf8(" q" + std::to_string(number));
}

class Generator {
public:
  explicit Generator(const std::string& wordsFolder)
      : m_chinese(BenchText::ReadWords(wordsFolder + "chs/words.txt"), 3),
        m_english(BenchText::ReadWords(wordsFolder + "enu/words.txt"), 4),
        m_random(9) {}

  // Article `number` (call with 0, 1, 2, ...: the words depend on the
  // calls before).
  Article Make(int64_t number) {
    Article article;
    article.number = number;
    article.chinese = number % 2 == 0;
    BenchText::WordSource& words = article.chinese ? m_chinese : m_english;
    std::string segmented;
    auto draw = [&]() -> const std::u16string& {
      const std::u16string& word = words.Next(m_random);
      segmented += (segmented.empty() ? "" : " ") + ToUtf8(word);
      return word;
    };
    // The title: words up to about 30 bytes, English ones capitalised.
    BenchText::Sentences(article.chinese, 30, [&]() -> const std::u16string& {
      const std::u16string& word = draw();
      article.titleWords.push_back(article.chinese ? word : Capitalised(word));
      return word;
    });
    article.title = JoinTitle(article.titleWords, article.chinese, number);
    article.segmentedTitle.clear();
    for (const std::u16string& word : article.titleWords) {
      article.segmentedTitle += ToUtf8(word) + " ";
    }
    article.segmentedTitle += "q" + std::to_string(number);
    segmented.clear();
    article.marker = "ref" + std::to_string(number);
    article.content = BenchText::Sentences(article.chinese, 2000, draw) + FromUtf8(" " + article.marker);
    article.segmentedContent = segmented + " " + article.marker;
    return article;
  }

private:
  BenchText::WordSource m_chinese;
  BenchText::WordSource m_english;
  std::mt19937 m_random;
};

// The title of the article reworded as visitors write it, as `kind` says:
//   order   the title's words in another order (the first word moved last),
//   drop    one word left out,
//   number  an English word's singular made plural or the plural singular,
//   lower   an English title in lower case,
//   exact   the title as it stands;
// a Chinese title, which has neither plural nor case, gets the word order
// or the dropped word instead, and a title of one word the title or its
// lower case; the kind actually used comes back in kind. Every one keeps
// the article's number ("q<n>"), so each still asks for its article.
// segmented: with a blank between every two words, Chinese too (what a
// word tokenizer such as FTS5's unicode61 needs).
inline std::u16string Reworded(const Article& article, std::string& kind, bool segmented = false) {
  std::vector<std::u16string> words = article.titleWords;
  if (article.chinese && (kind == "number" || kind == "lower")) {
    kind = kind == "number" ? "order" : "drop";
  }
  if (words.size() < 2 && (kind == "order" || kind == "drop")) {
    kind = article.chinese ? "exact" : "lower";
  }
  if (kind == "order") {
    std::rotate(words.begin(), words.begin() + 1, words.end());
  } else if (kind == "drop") {
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(words.size() / 2));
  } else if (kind == "number") {
    std::u16string& word = words.back();
    if (word.size() > 3 && word.back() == u's') {
      word.pop_back();
    } else {
      word += u's';
    }
  }
  std::u16string question = JoinTitle(words, article.chinese && !segmented, article.number);
  if (kind == "lower") {
    for (char16_t& c : question) {
      if (c >= u'A' && c <= u'Z') {
        c = static_cast<char16_t>(c - u'A' + u'a');
      }
    }
  }
  return question;
}

// Adds `count` articles to the open knowledge base, each indexed by the
// engine's extraction, 10,000 to a bulk transaction; every article is
// passed to `made` once it is stored. False with the reason in err.
inline bool Fill(CRobotDB& db, CRobotLib& engine, const std::string& wordsFolder, int64_t count,
                 const std::function<void(const Article&)>& made, std::u16string& err) {
  Generator generator(wordsFolder);
  constexpr int64_t kBatch = 10000;
  for (int64_t first = 0; first < count; first += kBatch) {
    const int64_t end = std::min(count, first + kBatch);
    std::vector<Article> batch;
    std::vector<CArticleItem> articles(static_cast<size_t>(end - first));
    std::vector<CQorvKeywordsMap> keywords(articles.size());
    std::vector<CRobotBulkArticle> items;
    for (int64_t i = first; i < end; ++i) {
      batch.push_back(generator.Make(i));
      CArticleItem& article = articles[static_cast<size_t>(i - first)];
      article.SetTitle(batch.back().title);
      article.SetContent(batch.back().content);
      CQorvKeywordsMap& map = keywords[static_cast<size_t>(i - first)];
      if (!engine.ExtractArticleKeywords(article, true, map, err)) {
        return false;
      }
      items.push_back({&article, &map, false});
    }
    int32_t stored = 0;
    if (!db.AddArticles(true, items, stored, err)) {
      return false;
    }
    if (stored != static_cast<int32_t>(items.size())) {
      err = FromUtf8("stored " + std::to_string(stored) + " of " + std::to_string(items.size()) +
                     " generated articles");
      return false;
    }
    for (const Article& article : batch) {
      made(article);
    }
  }
  return true;
}

}  // namespace GeneratedKb
