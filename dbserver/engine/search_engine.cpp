/*
 * Keeps the engine's word lists and turns text into weighted keywords. LoadWordFiles reads the
 * standard, ignore and similar-word lists per language from the words folder, and each list is
 * guarded by its own shared_mutex. User words and the dictionary are separate lists with their own
 * locks. Each CharFilter is a per-UTF-16-unit table built from one list, which lets
 * ExtractKeywords skip lookups that cannot match, so it must be rebuilt after its list changes.
 * ExtractKeywords can emit single characters, the whole cleaned text and dictionary segments, each
 * weighted by length and kind into a CQorvKeywordsMap.
 */
#include "dbserver/engine/search_engine.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "dbserver/storage/html_parser.h"
#include "dbserver/storage/robot_additions.h"
#include "foundation/files.h"
#include "foundation/keyvalue.h"
#include "foundation/locale.h"
#include "foundation/strings.h"

namespace {

// The one-character ignore words every engine has: they separate words.
constexpr char16_t kBuiltInIgnoreWords[] = {u'\r', u'\n', u'\t', u' ', u';'};

// Every add of the extractor accumulates a tenth of a repeated keyword's
// weight.
constexpr double kAccumulateFactor = 0.1;

// Lowercases only 'A'–'Z' by adding 32 ('A' 0x41 becomes 'a' 0x61); every other unit is returned
// unchanged.
char16_t FoldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

// The text an extraction scans: up to its first NUL.
std::u16string_view ScanView(const std::u16string& text) {
  std::u16string_view view(text);
  size_t nul = view.find(u'\0');
  // Text after an embedded NUL is ignored: "ab\0cd" scans as "ab".
  return nul == std::u16string_view::npos ? view : view.substr(0, nul);
}

}  // namespace

// Looks up by string_view without building a std::u16string and returns the stored set or null.
// Callers here hold m_similarLock while they use the result.
const CQorvKeywordsMap* CQorvSimilarWordSets::FindView(std::u16string_view word) const {
  const auto& entries = m_items.Entries();
  auto found = entries.find(word);
  return found == entries.end() ? nullptr : found->second;
}

// Building from the empty lists sizes every per-unit table to 0x10000, so extraction can index
// them before any word file is loaded.
CQorvSearchEngine::CQorvSearchEngine() {
  m_standardFilter.Build(m_standardWords);
  m_userFilter.Build(m_userWords);
}

CQorvSearchEngine::~CQorvSearchEngine() = default;

// Does nothing and succeeds here.
bool CQorvSearchEngine::LoadUserWords(std::u16string& err) {
  err.clear();
  return true;
}

// A word-file problem never fails Init; its text is kept in fileErr because LoadUserWords clears
// err. Only a LoadUserWords failure returns false.
bool CQorvSearchEngine::Init(std::u16string& err) {
  err.clear();
  std::u16string fileErr;
  LoadWordFiles(fileErr);
  if (!LoadUserWords(err)) {
    return false;
  }
  err = fileErr;
  return true;
}

// A trailing '/' is added so that language names can be appended directly. An empty folder stays
// empty and means the default.
void CQorvSearchEngine::SetWordsFolder(const std::u16string& folder) {
  CQorvAutoLock hold(m_folderLock);
  m_wordsFolder = folder;
  if (!m_wordsFolder.empty() && m_wordsFolder.back() != u'/') {
    m_wordsFolder.push_back(u'/');
  }
}

std::u16string CQorvSearchEngine::GetWordsFolder() {
  CQorvAutoLock hold(m_folderLock);
  if (m_wordsFolder.empty()) {
    // The default is "words/" two levels above the executable's folder.
    return ToNativePath(GetExeDir() + u"../../words/");
  }
  return m_wordsFolder;
}

// Takes the standard, ignore and similar locks exclusively in that order, the same order
// ExtractKeywords uses for standard and similar. It always returns true and reports only the first
// language's error. The built-in ignore words are added after the files, so they exist even when
// no file loads. The standard filter is rebuilt last because segmentation prunes its lookups with
// it.
bool CQorvSearchEngine::LoadWordFiles(std::u16string& err) {
  err.clear();
  std::unique_lock<std::shared_mutex> standard(m_standardLock);
  std::unique_lock<std::shared_mutex> ignore(m_ignoreLock);
  std::unique_lock<std::shared_mutex> similar(m_similarLock);
  m_standardWords.Clear();
  m_ignoreWords.Clear();
  std::u16string languageErr;
  for (const char16_t* language : {u"chs", u"enu"}) {
    if (!LoadLanguageWordFiles(language, languageErr) && err.empty()) {
      err = languageErr;
    }
  }
  for (char16_t c : kBuiltInIgnoreWords) {
    m_ignoreWords.Add(std::u16string(1, c), false, 1, 0);
  }
  m_standardWords.UpdateMaxWeight();
  m_ignoreWords.UpdateMaxWeight();
  m_standardFilter.Build(m_standardWords);
  return true;
}

// Each table has one slot per UTF-16 unit. single marks one-unit words, startsLonger marks the
// first unit of longer words, and used marks every unit of any word.
void CQorvSearchEngine::CharFilter::Build(const CQorvKeywordsMap& words) {
  startsLonger.assign(0x10000, false);
  used.assign(0x10000, false);
  single.assign(0x10000, false);
  longestFromPair.clear();
  for (const auto& entry : words) {
    const std::u16string& word = entry.first;
    if (word.empty()) {
      continue;
    }
    if (word.size() == 1) {
      single[word[0]] = true;
    } else {
      startsLonger[word[0]] = true;
      // The key packs the first two units, e.g. "abcd" uses ('a' << 16) | 'b'. The value keeps the
      // longest word sharing that pair, so with "ab" and "abcd" it is 4.
      size_t& pair = longestFromPair[(static_cast<uint32_t>(word[0]) << 16) | word[1]];
      pair = std::max(pair, word.size());
    }
    for (char16_t c : word) {
      used[c] = true;
    }
  }
}

// Returns an upper bound on the length of any word of two or more units starting at i. It is 0
// when fewer than two units remain or no longer word begins with text[i].
size_t CQorvSearchEngine::CharFilter::LongestAt(std::u16string_view text, size_t i) const {
  if (i + 1 >= text.size() || !startsLonger[text[i]]) {
    return 0;
  }
  auto found = longestFromPair.find((static_cast<uint32_t>(text[i]) << 16) | text[i + 1]);
  return found == longestFromPair.end() ? 0 : found->second;
}

// Missing files are skipped as success, and a file that fails to load stops this language at that
// file.
bool CQorvSearchEngine::LoadLanguageWordFiles(const std::u16string& language,
                                              std::u16string& err) {
  err.clear();
  std::u16string folder = GetWordsFolder() + language + u"/";
  std::u16string path = folder + u"words.txt";
  if (CheckFileExists(path) && !m_standardWords.LoadFromFile(path, true, u";;;")) {
    err = QorvFormatText(u"Load words file %s failed.", path);
    return false;
  }
  path = folder + u"ignore_words.txt";
  if (CheckFileExists(path) && !m_ignoreWords.LoadFromFile(path, true, u";;;")) {
    err = QorvFormatText(u"Load ignore words file %s failed.", path);
    return false;
  }
  path = folder + u"similar_words.txt";
  if (!CheckFileExists(path)) {
    return true;
  }
  CQorvKeyValueContainer pairs;
  if (!pairs.LoadFromFile(true, path)) {
    err = QorvFormatText(u"Load similar words file %s failed.", path);
    return false;
  }
  std::u16string key;
  CQorvVariant value;
  for (pairs.First(); !pairs.IsEnd(); pairs.Next()) {
    if (!pairs.GetCurrent(key, value)) {
      continue;
    }
    const std::u16string& other = value.GetString();
    // Every pair is stored both ways, so each word lists the other as similar.
    if (!AddSimilarWord(key, other) || !AddSimilarWord(other, key)) {
      err = QorvFormatText(u"Load similar words file %s failed.", path);
      return false;
    }
  }
  return true;
}

// Empty sides are ignored as success. A set is created on first use and belongs to m_similarWords
// once Set succeeds; it is deleted if creation or Set fails.
bool CQorvSearchEngine::AddSimilarWord(const std::u16string& word, const std::u16string& similar) {
  if (word.empty() || similar.empty()) {
    return true;
  }
  CQorvKeywordsMap* set = m_similarWords.Find(word);
  if (set == nullptr) {
    CQorvKeywordsMap* created = new (std::nothrow) CQorvKeywordsMap();
    if (created == nullptr || !created->Add(similar, false, 0, 0) ||
        !m_similarWords.Set(word, created)) {
      delete created;
      return false;
    }
  } else if (!set->Add(similar, false, 0, 0)) {
    return false;
  }
  // The word's weight is its length, so the standard list's maximum weight, which
  // SegmentWindowLocked uses, covers the word's length.
  return m_standardWords.Add(word, false, static_cast<double>(word.size()), 0);
}

// Resets to 0, then raises the value to the longest dictionary key, so an empty dictionary gives
// 0.
void CQorvSearchEngine::UpdateLongestWordLength() {
  IntLockSet(&m_longestWordLength, 0);
  CQorvAutoLock hold(m_dictionaryLock);
  for (const auto& entry : m_dictionary) {
    InterlockedRaiseTo(&m_longestWordLength, static_cast<int32_t>(entry.first.size()));
  }
  MarkDictionaryChanged();
}

int32_t CQorvSearchEngine::GetLongestWordLength() { return IntLockGet(&m_longestWordLength); }

// ---- Character and text classes ----

bool CQorvSearchEngine::IsBoundaryChar(char16_t c) {
  // Every unit above 0x80 counts, so CJK text always borders ASCII words. Digits and the listed
  // ASCII controls and punctuation count too; letters, '$', '*', '\\', '_' and '|' do not.
  if (c > 0x80) {
    return true;
  }
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case 0x20:
    case 0x5B: case 0x5D: case 0x5E: case 0x60: case 0x7B: case 0x7D: case 0x7E:
      return true;
    default:
      break;
  }
  return IsAsciiDigit(c) || (c >= 0x21 && c <= 0x23) || (c >= 0x25 && c <= 0x29) ||
         (c >= 0x2B && c <= 0x2F) || (c >= 0x3A && c <= 0x40);
}

bool CQorvSearchEngine::IsLetterWord(std::u16string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char16_t c) {
    return IsAsciiLetter(c) || c == u'-' || c == u'_';
  });
}

bool CQorvSearchEngine::IsDigitWord(std::u16string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsAsciiDigit);
}

bool CQorvSearchEngine::IsAlnumWord(std::u16string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsAsciiAlnum);
}

// ---- Extraction ----

int32_t CQorvSearchEngine::SegmentWindowLocked() const {
  // Both maxima are capped at 1e9 before the int cast, and the result is never below kMinWindow.
  // The caller holds the standard and user-word locks.
  int32_t standard = static_cast<int32_t>(std::min(m_standardWords.GetMaxWeight(), 1e9));
  int32_t user = static_cast<int32_t>(std::min(m_userWords.GetMaxWeight(), 1e9));
  return std::max({standard, user, kMinWindow});
}

namespace {

// IsKeyword's rules over a candidate and its A-Z-folded copy; the caller
// holds the standard-word and user-word locks.
bool KeywordKind(const CQorvKeywordsMap& userWords, const CQorvKeywordsMap& standardWords,
                 char16_t previous, std::u16string_view candidate, std::u16string_view folded,
                 double& kind, char16_t next) {
  // Mirrors the segmentation in ExtractKeywords. An alphanumeric candidate next to an alphanumeric
  // unit gives kind 0 and false. Otherwise the kind is 2 for a user word, 1 for a standard word,
  // and 0.5 for an ASCII letter word between boundaries or a digit run not touching digits.
  kind = 1;
  if (candidate.empty()) {
    return false;
  }
  bool alnumNeighbour = CQorvSearchEngine::IsAsciiAlnum(previous) ||
                        CQorvSearchEngine::IsAsciiAlnum(next);
  if (alnumNeighbour && CQorvSearchEngine::IsAlnumWord(candidate)) {
    kind = 0;
    return false;
  }
  if (userWords.ContainsFolded(folded)) {
    kind = 2;
    return true;
  }
  if (standardWords.ContainsFolded(folded)) {
    kind = 1;
    return true;
  }
  if (CQorvSearchEngine::IsBoundaryChar(previous) && CQorvSearchEngine::IsBoundaryChar(next) &&
      CQorvSearchEngine::IsLetterWord(candidate)) {
    kind = 0.5;
    return true;
  }
  if (!CQorvSearchEngine::IsAsciiDigit(previous) && !CQorvSearchEngine::IsAsciiDigit(next) &&
      CQorvSearchEngine::IsDigitWord(candidate)) {
    kind = 0.5;
    return true;
  }
  kind = 1;
  return false;
}

}  // namespace

// The folded copy is made before locking; the standard lock is taken before the user-word lock.
bool CQorvSearchEngine::IsKeyword(char16_t previous, std::u16string_view candidate, double& kind,
                                  char16_t next) {
  std::u16string folded(candidate);
  CQorvStrings::LowerCaseAscii(folded);
  std::shared_lock<std::shared_mutex> standard(m_standardLock);
  std::shared_lock<std::shared_mutex> user(m_userWordsLock);
  return KeywordKind(m_userWords, m_standardWords, previous, candidate, folded, kind, next);
}

bool CQorvSearchEngine::IsIgnoreWord(const std::u16string& text) {
  std::shared_lock<std::shared_mutex> hold(m_ignoreLock);
  return m_ignoreWords.Contains(text);
}

bool CQorvSearchEngine::IsStandardWord(const std::u16string& text) {
  std::shared_lock<std::shared_mutex> hold(m_standardLock);
  return m_standardWords.Contains(text);
}

bool CQorvSearchEngine::IsUserWord(const std::u16string& text) {
  std::shared_lock<std::shared_mutex> hold(m_userWordsLock);
  return m_userWords.Contains(text);
}

bool CQorvSearchEngine::ExtractKeywords(bool html, bool singleChars, bool segment, bool wholeText,
                                        bool similarWords, const std::u16string& text,
                                        double factor, CQorvKeywordsMap& keywords, bool append) {
  // Without append, the map is cleared first; with append, repeated keywords accumulate onto
  // existing entries.
  if (!append) {
    keywords.Clear();
  }
  std::u16string joined;
  const std::u16string* source = &text;
  // A parse failure returns false. When tags exist, only the text nodes directly under the root
  // are joined; tag-free input is scanned as given.
  if (html) {
    CQorvHtmlParser parser;
    if (!parser.Parse(text)) {
      return false;
    }
    if (parser.HasTag()) {
      const CQorvHtmlNode& root = parser.GetRoot();
      try {
        for (int32_t i = 0; i < root.GetChildCount(); ++i) {
          const CQorvHtmlNode* node = root.GetChild(i);
          if (node != nullptr && node->GetKind() == CQorvHtmlNode::kKindText) {
            joined += node->GetText();
          }
        }
      } catch (const std::bad_alloc&) {
        return false;
      }
      source = &joined;
    }
  }
  std::u16string_view scan = ScanView(*source);
  // Empty input succeeds and leaves the map cleared or untouched.
  if (scan.empty()) {
    return true;
  }
  try {
    // Each unit is checked against the ignore list in folded form. A kept non-alphanumeric unit
    // weighs 0.01 × factor. The whole-text entry is the kept units joined and weighs 0.1 × L² ×
    // factor × 2, so "a b" gives "ab" at 0.8 with factor 1.
    if (singleChars || wholeText) {
      std::u16string cleaned;
      std::u16string single(1, u' ');
      std::shared_lock<std::shared_mutex> ignore(m_ignoreLock);
      for (char16_t c : scan) {
        char16_t folded = FoldAscii(c);
        if (m_ignoreWords.ContainsFolded(std::u16string_view(&folded, 1))) {
          continue;
        }
        if (singleChars && !IsAsciiAlnum(c)) {
          single[0] = c;
          if (!keywords.Add(single, true, 0.01 * factor, kAccumulateFactor)) {
            return false;
          }
        }
        if (wholeText) {
          cleaned.push_back(c);
        }
      }
      // Released before the whole-text Add, which reads no list.
      ignore.unlock();
      if (wholeText && !cleaned.empty()) {
        double length = static_cast<double>(cleaned.size());
        if (!keywords.Add(cleaned, true, 0.1 * length * length * factor * 2, kAccumulateFactor)) {
          return false;
        }
      }
    }
    if (segment) {
      // Lookups use the folded copy, while keywords are stored from scan and keep their case.
      std::u16string folded(scan);
      CQorvStrings::LowerCaseAscii(folded);
      std::u16string_view foldedView(folded);
      std::u16string candidateText;
      std::shared_lock<std::shared_mutex> standard(m_standardLock);
      std::shared_lock<std::shared_mutex> user(m_userWordsLock);
      std::shared_lock<std::shared_mutex> similar(m_similarLock, std::defer_lock);
      if (similarWords) {
        similar.lock();
      }
      const size_t count = scan.size();
      // Runs from each position: ASCII letters and digits, letter-word
      // characters, digits, and characters some list word holds. A
      // stretch of length L at i lies inside a run when the run is at
      // least L long, which makes each of IsKeyword's class tests O(1).
      std::vector<uint32_t> alnumRun(count + 1, 0), letterRun(count + 1, 0),
          digitRun(count + 1, 0), listRun(count + 1, 0);
      // Runs are filled from the end, e.g. "ab1 " gives alnumRun 3,2,1,0 and letterRun 2,1,0,0.
      // listRun tests the folded unit, the form the lists are searched in.
      for (size_t i = count; i-- > 0;) {
        char16_t c = scan[i];
        char16_t f = folded[i];
        alnumRun[i] = IsAsciiAlnum(c) ? alnumRun[i + 1] + 1 : 0;
        letterRun[i] = (IsAsciiLetter(c) || c == u'-' || c == u'_') ? letterRun[i + 1] + 1 : 0;
        digitRun[i] = IsAsciiDigit(c) ? digitRun[i + 1] + 1 : 0;
        bool listed = m_standardFilter.used[f] || m_userFilter.used[f];
        listRun[i] = listed ? listRun[i + 1] + 1 : 0;
      }
      const size_t window = static_cast<size_t>(SegmentWindowLocked());
      for (size_t i = 0; i < count; ++i) {
        // A stretch longer than every run from i is neither a list word nor
        // an ASCII word or number: those lengths are not tried at all, so a
        // window widened by one long word costs nothing elsewhere.
        const size_t runs = std::max({listRun[i], letterRun[i], digitRun[i]});
        const size_t longest = std::min({window, count - i, runs});
        const char16_t previous = i == 0 ? u'\0' : scan[i - 1];
        const char16_t first = folded[i];
        const size_t userLongest = m_userFilter.LongestAt(foldedView, i);
        const size_t standardLongest = m_standardFilter.LongestAt(foldedView, i);
        const bool userSingle = m_userFilter.single[first];
        const bool standardSingle = m_standardFilter.single[first];
        // Tries the longest length first, down to 1, and adds every length that qualifies, so a
        // short word inside a longer one is found as well.
        for (size_t length = longest; length >= 1; --length) {
          const char16_t next = i + length < count ? scan[i + length] : u'\0';
          // A piece of a longer ASCII word or number.
          if ((IsAsciiAlnum(previous) || IsAsciiAlnum(next)) && alnumRun[i] >= length) {
            continue;
          }
          std::u16string_view candidate = scan.substr(i, length);
          double kind = 0;
          // A stretch is hashed only when all its units occur in list words. Single-unit and
          // pair-bound filters then rule out lists that hold no word of that length.
          if (length <= listRun[i]) {
            std::u16string_view key = foldedView.substr(i, length);
            bool userPossible = length == 1 ? userSingle : length <= userLongest;
            bool standardPossible = length == 1 ? standardSingle : length <= standardLongest;
            if (userPossible && m_userWords.ContainsFolded(key)) {
              kind = 2;
            } else if (standardPossible && m_standardWords.ContainsFolded(key)) {
              kind = 1;
            }
          }
          // Not a list word: an ASCII letter word between boundaries or a digit run away from
          // digits still counts, at kind 0.5.
          if (kind == 0) {
            if (IsBoundaryChar(previous) && IsBoundaryChar(next) && letterRun[i] >= length) {
              kind = 0.5;
            } else if (!IsAsciiDigit(previous) && !IsAsciiDigit(next) &&
                       digitRun[i] >= length) {
              kind = 0.5;
            } else {
              continue;
            }
          }
          double size = static_cast<double>(length);
          candidateText.assign(candidate);
          // The weight is 0.1 × length² × factor × kind: a 20-unit user word at factor 1 weighs
          // 0.1 × 400 × 1 × 2 = 80.
          if (!keywords.Add(candidateText, true, 0.1 * size * size * factor * kind,
                            kAccumulateFactor)) {
            return false;
          }
          if (!similarWords) {
            continue;
          }
          // The set is looked up by the unfolded candidate. Each similar word is added at half
          // weight, using its own length.
          const CQorvKeywordsMap* set = m_similarWords.FindView(candidate);
          if (set == nullptr) {
            continue;
          }
          for (const auto& entry : *set) {
            double similarSize = static_cast<double>(entry.first.size());
            if (!keywords.Add(entry.first, true,
                              0.1 * 0.5 * similarSize * similarSize * factor * kind,
                              kAccumulateFactor)) {
              return false;
            }
          }
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // On allocation failure the map may already hold part of the keywords.
    return false;
  }
  return true;
}

// Only whole-text extraction runs into a fresh map, so at most one entry exists: the text without
// its ignore characters, e.g. "a b" becomes "ab". On failure, or when nothing is left, the
// original text is returned.
bool CQorvSearchEngine::KeywordsToText(bool html, const std::u16string& text,
                                       std::u16string& normalised) {
  CQorvKeywordsMap keywords;
  if (!ExtractKeywords(html, false, false, true, false, text, 1, keywords, true)) {
    normalised = text;
    return false;
  }
  if (keywords.Count() == 0) {
    normalised = text;
    return true;
  }
  normalised.clear();
  bool first = true;
  for (const auto& entry : keywords) {
    if (!first) {
      normalised += u"_";
    }
    normalised += entry.first;
    first = false;
  }
  return true;
}

// ---- Lookups and counts ----

bool CQorvSearchEngine::FindDictionaryWord(const std::u16string& word, CQorvWordItem& out) {
  // Exact-key lookup under the dictionary lock; the found item is copied into out.
  CQorvAutoLock hold(m_dictionaryLock);
  CQorvWordItem* item = m_dictionary.Find(word);
  if (item == nullptr) {
    return false;
  }
  out.Assign(*item);
  return true;
}

bool CQorvSearchEngine::GetSimilarWords(const std::u16string& word,
                                        std::vector<std::u16string>& out) {
  // out is cleared first, so a word without a set returns false with out empty.
  out.clear();
  std::shared_lock<std::shared_mutex> hold(m_similarLock);
  const CQorvKeywordsMap* set = m_similarWords.FindView(word);
  if (set == nullptr) {
    return false;
  }
  for (const auto& entry : *set) {
    out.push_back(entry.first);
  }
  return true;
}

int32_t CQorvSearchEngine::GetStandardWordCount() {
  std::shared_lock<std::shared_mutex> hold(m_standardLock);
  return m_standardWords.Count();
}

int32_t CQorvSearchEngine::GetIgnoreWordCount() {
  std::shared_lock<std::shared_mutex> hold(m_ignoreLock);
  return m_ignoreWords.Count();
}

int32_t CQorvSearchEngine::GetUserWordCount() {
  std::shared_lock<std::shared_mutex> hold(m_userWordsLock);
  return m_userWords.Count();
}

int32_t CQorvSearchEngine::GetSimilarWordSetCount() {
  std::shared_lock<std::shared_mutex> hold(m_similarLock);
  return m_similarWords.Count();
}

int32_t CQorvSearchEngine::GetDictionaryWordCount() {
  CQorvAutoLock hold(m_dictionaryLock);
  return m_dictionary.Count();
}
