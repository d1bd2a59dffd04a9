// Generated article text for the benchmarks: words of the shipped word
// lists drawn with the popularity of natural language (Zipf's law: the
// word of rank r, in a shuffled list, with weight 1 / r), so common words
// fill many keyword rows and rare ones few, as in real articles.
#pragma once

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "foundation/strings.h"

namespace BenchText {

inline std::vector<std::u16string> ReadWords(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::u16string> words;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("\xEF\xBB\xBF", 0) == 0) {
      line = line.substr(3);
    }
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (!line.empty() && line.rfind(";;;", 0) != 0) {
      words.push_back(FromUtf8(line));
    }
  }
  return words;
}

// Text of about `bytes` UTF-8 bytes made of the words nextWord() gives, in
// sentences of twelve words (Chinese without spaces, English with them).
template <typename NextWord>
std::u16string Sentences(bool chinese, size_t bytes, NextWord nextWord) {
  std::u16string text;
  size_t size = 0;
  int inSentence = 0;
  while (size < bytes) {
    const std::u16string& word = nextWord();
    text += word;
    size += chinese ? word.size() * 3 : word.size() + 1;
    if (!chinese) {
      text += u" ";
    }
    if (++inSentence == 12) {
      text += chinese ? u"。" : u". ";
      inSentence = 0;
    }
  }
  return text;
}

// Words with Zipf's popularity over a shuffled list.
class WordSource {
public:
  WordSource(std::vector<std::u16string> words, uint32_t seed) : m_words(std::move(words)) {
    std::mt19937 random(seed);
    std::shuffle(m_words.begin(), m_words.end(), random);
    std::vector<double> weights(m_words.size());
    for (size_t r = 0; r < weights.size(); ++r) {
      weights[r] = 1.0 / static_cast<double>(r + 1);
    }
    m_rank = std::discrete_distribution<size_t>(weights.begin(), weights.end());
  }

  // Text of about `bytes` UTF-8 bytes, in sentences.
  std::u16string Text(bool chinese, size_t bytes, std::mt19937& random) {
    return Sentences(chinese, bytes, [&]() -> const std::u16string& { return Next(random); });
  }

  // One word, drawn with its popularity.
  const std::u16string& Next(std::mt19937& random) { return m_words[m_rank(random)]; }

private:
  std::vector<std::u16string> m_words;
  std::discrete_distribution<size_t> m_rank;
};

}  // namespace BenchText
