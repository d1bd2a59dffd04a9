// The word lists of the answering engine and the keyword extractor that
// works with them.
//
// CQorvSearchEngine holds the standard words and ignore words of the word
// list files, the similar-word sets of the pairs files, and the user words
// that administrators keep in the knowledge base with the dictionary of
// their hints and links. Its extractor turns any text, Chinese (no
// separators), English or both, into weighted keywords by testing every
// stretch of it up to a window length against those lists.
//
// Threads: any number of threads may extract and look words up at once.
// The standard words, ignore words and similar-word sets are loaded at the
// start and do not change afterwards; each still has a reader-writer lock,
// taken once per extraction, never per stretch tested. The user words and
// the dictionary change through the word operations of the engine object;
// each has a lock of its own. Only LoadWordFiles holds several locks
// (standard words, ignore words, similar-word sets, in this order); an
// extraction takes the ignore words alone, then standard words, user
// words and similar-word sets in this order.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dbserver/storage/keyword_maps.h"
#include "foundation/containers.h"
#include "foundation/locks.h"
#include "foundation/word_item.h"

// A word, exactly as written in a pairs file, to the set of the words
// similar to it (weight 0). Lookups by a stretch of a longer text need no
// copy of it.
class CQorvSimilarWordSets : public CQorvNameObjectMap<CQorvKeywordsMap*> {
public:
  const CQorvKeywordsMap* FindView(std::u16string_view word) const;
};

class CQorvSearchEngine {
public:
  // The smallest segmentation window, in UTF-16 units.
  static constexpr int32_t kMinWindow = 16;

  CQorvSearchEngine();
  // Virtual operations, in this order: the user words' load (nothing to
  // load here: true), the destructor.
  virtual bool LoadUserWords(std::u16string& err);
  virtual ~CQorvSearchEngine();
  CQorvSearchEngine(const CQorvSearchEngine&) = delete;
  CQorvSearchEngine& operator=(const CQorvSearchEngine&) = delete;

  // LoadWordFiles, then LoadUserWords; true when both succeed. Called once
  // at start, before other threads use the engine.
  bool Init(std::u16string& err);
  // Empties the standard and ignore words, loads the files of "chs" and
  // then of "enu" (a failing file leaves its message in err and stops only
  // its own folder), adds the five built-in ignore characters (carriage
  // return, line feed, tab, blank, ";") and recomputes the largest weights.
  // Always true.
  bool LoadWordFiles(std::u16string& err);
  // "words.txt", "ignore_words.txt" and "similar_words.txt" of one
  // language folder; a missing file is skipped. The caller holds the
  // locks of LoadWordFiles.
  bool LoadLanguageWordFiles(const std::u16string& language, std::u16string& err);
  // The similar word joins the set of the word (a new set when it has
  // none) and the word becomes a standard word. An empty text does
  // nothing. The caller holds the similar-word and standard-word locks.
  bool AddSimilarWord(const std::u16string& word, const std::u16string& similar);
  // The longest dictionary word := the length of the longest word the
  // dictionary holds (0 when empty).
  void UpdateLongestWordLength();
  int32_t GetLongestWordLength();
  // Moved on after every change of the dictionary words (and of their
  // longest length), once the change is complete: a result made from the
  // dictionary under one version holds for as long as the version stays.
  uint64_t GetDictionaryVersion() const { return m_dictionaryVersion.load(); }
  void MarkDictionaryChanged() { m_dictionaryVersion.fetch_add(1); }

  // The folder holding "chs/" and "enu/": the program folder and
  // "../../words/" unless set (tests point it elsewhere).
  void SetWordsFolder(const std::u16string& folder);
  std::u16string GetWordsFolder();

  // ---- Extraction ----

  // The text's keywords into the map (emptied first unless append), each
  // add accumulating with factor 0.1:
  //   html         scan the text nodes of the HTML, joined, when it holds a
  //                tag (else the text as it is)
  //   singleChars  every character that is neither an ignore word nor an
  //                ASCII letter or digit, weight 0.01 x factor
  //   wholeText    the text without its ignore characters, 0.2 x L x L x
  //                factor
  //   segment      every stretch accepted by IsKeyword, 0.1 x L x L x
  //                factor x K, tried at every position for every length
  //                up to the window (the longest standard or user word,
  //                at least 16)
  //   similarWords with segment: each similar word S of an accepted
  //                stretch, 0.05 x len(S) x len(S) x factor x K
  // False only when the HTML cannot be parsed or memory runs out (the map
  // may then hold part of the keywords).
  bool ExtractKeywords(bool html, bool singleChars, bool segment, bool wholeText,
                       bool similarWords, const std::u16string& text, double factor,
                       CQorvKeywordsMap& keywords, bool append);
  // Whether the candidate, between the characters previous and next (0 at
  // either end of the text), is a keyword, and its kind factor K: 2 a user
  // word, 1 a standard word, 0.5 an ASCII word or a number standing alone.
  // A piece of a longer ASCII word or number is never one.
  bool IsKeyword(char16_t previous, std::u16string_view candidate, double& kind, char16_t next);
  bool IsIgnoreWord(const std::u16string& text);
  // The text's normalised form: its whole-text keyword (ignore characters
  // removed, A-Z lower-cased), or the text itself when it has none or the
  // extraction fails (false).
  bool KeywordsToText(bool html, const std::u16string& text, std::u16string& normalised);

  static bool IsAsciiDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
  static bool IsAsciiLetter(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
  }
  static bool IsAsciiAlnum(char16_t c) { return IsAsciiDigit(c) || IsAsciiLetter(c); }
  // Where an ASCII word may end: the text's ends (0), blanks and line
  // breaks, digits, most ASCII punctuation and everything above 0x80.
  static bool IsBoundaryChar(char16_t c);
  // Each at least one character long: letters, "-" and "_" / digits /
  // letters and digits.
  static bool IsLetterWord(std::u16string_view text);
  static bool IsDigitWord(std::u16string_view text);
  static bool IsAlnumWord(std::u16string_view text);

  // ---- Lookups and counts ----

  bool IsStandardWord(const std::u16string& text);
  bool IsUserWord(const std::u16string& text);
  // A copy of the dictionary record of the word (exact letters).
  bool FindDictionaryWord(const std::u16string& word, CQorvWordItem& out);
  // A copy of the words similar to the word (exact letters), empty when it
  // has no set.
  bool GetSimilarWords(const std::u16string& word, std::vector<std::u16string>& out);
  int32_t GetStandardWordCount();
  int32_t GetIgnoreWordCount();
  int32_t GetUserWordCount();
  int32_t GetSimilarWordSetCount();
  int32_t GetDictionaryWordCount();

protected:
  // The segmentation window of an extraction: the largest weights of the
  // standard and user words (truncated) and kMinWindow, whichever is
  // largest. The caller holds both locks.
  int32_t SegmentWindowLocked() const;
  // The length filter of a word list: for every (folded) character,
  // whether a word of two characters or more begins with it, and whether
  // any word of the list holds it. A stretch that begins with a character
  // c can be a word of the list only when it holds only characters of the
  // second and is no longer than the longest word beginning with its
  // first two characters, so most stretches need no hash lookup. Lengths
  // are kept whole: a word of any length is found. Rebuilt under the
  // list's lock whenever it changes.
  struct CharFilter {
    std::vector<bool> startsLonger;
    std::vector<bool> used;
    // The one-character words, and for the first two characters of the
    // longer words the length of the longest word that begins with them.
    std::vector<bool> single;
    std::unordered_map<uint32_t, size_t> longestFromPair;
    void Build(const CQorvKeywordsMap& words);
    // The longest word that may begin at text[i] (text folded), for
    // stretches of two characters or more.
    size_t LongestAt(std::u16string_view text, size_t i) const;
  };
  void RebuildUserWordFilterLocked() { m_userFilter.Build(m_userWords); }

  std::shared_mutex m_standardLock;
  CQorvKeywordsMap m_standardWords;
  std::shared_mutex m_ignoreLock;
  CQorvKeywordsMap m_ignoreWords;
  std::shared_mutex m_userWordsLock;
  CQorvKeywordsMap m_userWords;
  CQorvLock m_dictionaryLock;
  CQorvNameObjectMap<CQorvWordItem*> m_dictionary;
  volatile int32_t m_longestWordLength = 0;
  std::atomic<uint64_t> m_dictionaryVersion{0};
  std::shared_mutex m_similarLock;
  CQorvSimilarWordSets m_similarWords;
  CharFilter m_standardFilter;  // under m_standardLock
  CharFilter m_userFilter;      // under m_userWordsLock

private:
  CQorvLock m_folderLock;
  std::u16string m_wordsFolder;
};
