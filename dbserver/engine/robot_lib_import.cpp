// Articles moved between knowledge bases: the article tree under a parent
// written as the XML document of an article file (".rbtarts", which the web
// server packs), article files and question-and-answer texts read back.
//
// Uploads come from outside and are bounded before anything is stored: the
// expanded file, each article and the nesting of articles have caps (see
// CRobotUploadLimits), and a text upload is decoded whole first, so that a
// line that is not UTF-8 fails the upload without storing any of it.
// Downloads follow each article once, so that a parent cycle cannot make
// them recurse for ever.
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "dbserver/engine/robot_lib.h"
#include "dbserver/storage/sql_layer.h"
#include "foundation/dll_knl.h"
#include "foundation/locale.h"
#include "foundation/pager.h"
#include "foundation/strings.h"
#include "foundation/variant.h"

namespace {

void ReadPositive(const CQorvKeyValueContainer& settings, const char16_t* key, int64_t& value) {
  CQorvVariant found;
  if (!settings.GetValue(key, found)) {
    return;
  }
  const std::u16string& text = found.GetString();
  if (text.empty() || text.size() > 18) {
    return;
  }
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') {
      return;
    }
  }
  const int64_t read = CQorvStrings::StringToInt64(text);
  if (read > 0) {
    value = read;
  }
}

// The bytes an article takes: its texts as UTF-16 and its binary data.
int64_t ArticleBytes(const CArticleItem& article) {
  int64_t bytes = static_cast<int64_t>(article.GetTitle().size() + article.GetContent().size()) * 2;
  if (article.GetBlobData() != nullptr) {
    bytes += article.GetBlobData()->size;
  }
  return bytes;
}

// The length of a well-formed UTF-8 sequence at p (1 to 4), or 0 when the
// bytes there are not one: overlong forms, surrogates and code points above
// U+10FFFF are refused.
size_t Utf8SequenceLength(const unsigned char* p, size_t available) {
  const unsigned char c = p[0];
  if (c < 0x80) {
    return 1;
  }
  size_t length = 0;
  uint32_t code = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    code = c & 0x07;
  } else {
    return 0;
  }
  if (available < length) {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) {
      return 0;
    }
    code = (code << 6) | (p[i] & 0x3F);
  }
  if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
      (length == 4 && (code < 0x10000 || code > 0x10FFFF))) {
    return 0;
  }
  return length;
}

bool IsUtf8(const unsigned char* bytes, size_t count) {
  size_t i = 0;
  while (i < count) {
    const size_t length = Utf8SequenceLength(bytes + i, count - i);
    if (length == 0) {
      return false;
    }
    i += length;
  }
  return true;
}

// The stream's lines from its start: a line ends at LF, CR or CR LF; a
// UTF-8 byte-order mark at the start is skipped. lineNumber := the first
// line (1-based) that is not UTF-8, and false.
bool ReadUtf8Lines(const CQorvStream& stream, std::vector<std::u16string>& lines,
                   int64_t& lineNumber) {
  const unsigned char* bytes = stream.data;
  size_t count = stream.size;
  size_t start = 0;
  if (count >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    start = 3;
  }
  lineNumber = 0;
  while (start < count) {
    size_t end = start;
    while (end < count && bytes[end] != '\n' && bytes[end] != '\r') {
      ++end;
    }
    ++lineNumber;
    if (!IsUtf8(bytes + start, end - start)) {
      return false;
    }
    std::u16string line;
    if (end > start && !CQorvStrings::Utf8ToString(reinterpret_cast<const char*>(bytes + start),
                                                   static_cast<int32_t>(end - start), line)) {
      return false;
    }
    lines.push_back(std::move(line));
    if (end < count && bytes[end] == '\r' && end + 1 < count && bytes[end + 1] == '\n') {
      ++end;
    }
    start = end + 1;
  }
  return true;
}

// Blanks and control characters off both ends, then every ideographic
// space removed.
std::u16string CleanLine(const std::u16string& line) {
  size_t first = 0;
  size_t last = line.size();
  while (first < last && line[first] <= 0x20) {
    ++first;
  }
  while (last > first && line[last - 1] <= 0x20) {
    --last;
  }
  std::u16string out;
  out.reserve(last - first);
  for (size_t i = first; i < last; ++i) {
    if (line[i] != 0x3000) {
      out += line[i];
    }
  }
  return out;
}

// The counts of an upload start at 0; a file above the cap is refused.
bool StartUpload(int64_t size, const CRobotUploadLimits& limits, int32_t& sum,
                 int32_t& uploaded, int32_t& duplicated, std::u16string& err) {
  sum = 0;
  uploaded = 0;
  duplicated = 0;
  err.clear();
  if (size > limits.fileBytes) {
    err = QorvFormatText(u"The uploaded file is larger than %d bytes.", limits.fileBytes);
    return false;
  }
  return true;
}

std::u16string TrimBlanks(const std::u16string& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && text[first] <= 0x20) {
    ++first;
  }
  while (last > first && text[last - 1] <= 0x20) {
    --last;
  }
  return text.substr(first, last - first);
}

}  // namespace

// The open transaction of an upload and the articles it stored that are
// not parsed yet.
struct CRobotLib::UploadBatch {
  explicit UploadBatch(CRobotDB& db) : transaction(std::make_unique<CQorvOwnTransaction>(db, true)) {}
  std::unique_ptr<CQorvOwnTransaction> transaction;
  bool open = false;
  CQorvArray<int64_t> stored;
};

bool CRobotLib::StoreUploaded(UploadBatch& batch, CArticleItem& article, int32_t& uploaded,
                              int32_t& duplicated, std::u16string& err) {
  if (!batch.open) {
    batch.transaction = std::make_unique<CQorvOwnTransaction>(Db(), true);
    if (!batch.transaction->Begin(err)) {
      return false;
    }
    batch.open = true;
  }
  bool isDuplicate = false;
  article.SetFlag(kArticleFlagParsed, false);
  if (!Db().AddArticle(false, article, isDuplicate, err)) {
    if (!isDuplicate) {
      return false;
    }
    ++duplicated;
    err.clear();
  } else {
    ++uploaded;
    if (!batch.stored.Add(article.GetId())) {
      err = RobotLibMemoryNotEnough();
      return false;
    }
  }
  if (batch.stored.Count() >= kParseBatchSize) {
    return FinishUploadBatch(batch, err);
  }
  return true;
}

bool CRobotLib::FinishUploadBatch(UploadBatch& batch, std::u16string& err) {
  if (batch.open) {
    batch.open = false;
    if (!batch.transaction->Commit(err)) {
      return false;
    }
  }
  if (batch.stored.Count() > 0) {
    // As with a single article, a failed parse leaves the article stored
    // for the parsing task.
    CQorvArray<int64_t> done;
    std::u16string parseErr;
    ParseArticleBatch(batch.stored, done, parseErr);
    batch.stored.Clear();
  }
  return true;
}

void CRobotUploadLimits::ReadFrom(const CQorvKeyValueContainer& settings) {
  ReadPositive(settings, u"UploadFileMaxBytes", fileBytes);
  ReadPositive(settings, u"UploadArticleMaxBytes", articleBytes);
  int64_t levels = depth;
  ReadPositive(settings, u"UploadMaxDepth", levels);
  depth = static_cast<int32_t>(std::min<int64_t>(levels, 1000));
}

void CRobotLib::SetUploadLimits(const CRobotUploadLimits& limits) {
  CQorvAutoLock hold(m_uploadLock);
  m_uploadLimits = limits;
}

CRobotUploadLimits CRobotLib::GetUploadLimits() {
  CQorvAutoLock hold(m_uploadLock);
  return m_uploadLimits;
}

bool CRobotLib::StartsWithPrefix(const std::u16string& text, const std::u16string& prefix,
                                 int32_t& prefixLength) {
  prefixLength = 0;
  if (prefix.empty() || text.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  prefixLength = static_cast<int32_t>(prefix.size());
  return true;
}

// ---- Download ----

bool CRobotLib::DownloadArticles(CQorvSerializationStream& stream, std::u16string& err,
                                 int64_t userId, int64_t parentId,
                                 const ArticleWritten& written) {
  (void)userId;
  err.clear();
  CQorvTinyXmlDoc document(u"UTF-8", false);
  tinyxml2::XMLElement* root = nullptr;
  if (!document.AddRootElement(u"articles", root) || root == nullptr) {
    err = RobotLibMemoryNotEnough();
    return false;
  }
  if (!WriteArticleTree(root, err, parentId, written)) {
    return false;
  }
  return document.SaveToStream(stream, err);
}

bool CRobotLib::WriteArticleTree(tinyxml2::XMLElement* element, std::u16string& err,
                                 int64_t parentId, const ArticleWritten& written) {
  CQorvIdMap seen;
  if (parentId != -1) {
    seen.Add(parentId);
  }
  return WriteArticleLevel(element, err, parentId, seen, 0, written);
}

bool CRobotLib::WriteArticleLevel(tinyxml2::XMLElement* element, std::u16string& err,
                                  int64_t parentId, CQorvIdMap& seen, int32_t depth,
                                  const ArticleWritten& written) {
  CQorvPager pager;
  pager.SetPageIndex(0);
  pager.SetCountPerPage(0);
  CQorvArray<int64_t> ids;
  if (!Db().GetChildArticleIds(parentId, pager, ids, err)) {
    return false;
  }
  // One article at a time: a level of many thousands never sits in memory
  // beside its elements. Straight from the knowledge base: a tree of
  // thousands read through the article cache would push out the articles
  // that questions use.
  for (int64_t id : ids) {
    // Each article once: a class moved under its own descendant would
    // otherwise lead the walk round the cycle for ever.
    if (seen.Contains(id)) {
      continue;
    }
    CArticleItem article;
    if (!Db().ReadArticle(id, article, err)) {
      return false;
    }
    tinyxml2::XMLElement* child = nullptr;
    if (!seen.Add(id) || !XmlAddChild(element, u"article", child) || child == nullptr) {
      err = RobotLibMemoryNotEnough();
      return false;
    }
    article.WriteXml(child);
    if (written && !written(child)) {
      return false;
    }
    if (article.HasFlag(kArticleFlagClass)) {
      if (depth + 1 >= GetUploadLimits().depth) {
        err = QorvFormatText(u"The article tree is nested deeper than %d levels.",
                             GetUploadLimits().depth);
        return false;
      }
      if (!WriteArticleLevel(child, err, id, seen, depth + 1, written)) {
        return false;
      }
    }
  }
  return true;
}

// ---- XML upload ----

namespace {

// The checks of an article file before anything of it is stored: how deep
// its articles nest and how large each is (its texts and the packed text of
// its binary data).
bool CheckArticleElements(const tinyxml2::XMLElement* element, int32_t depth,
                          const CRobotUploadLimits& limits, std::u16string& err) {
  if (depth >= limits.depth) {
    err = QorvFormatText(u"The article file nests articles deeper than %d levels.", limits.depth);
    return false;
  }
  for (const tinyxml2::XMLElement* child = element->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    int64_t bytes = 0;
    for (const tinyxml2::XMLAttribute* attribute = child->FirstAttribute(); attribute != nullptr;
         attribute = attribute->Next()) {
      bytes += static_cast<int64_t>(std::char_traits<char>::length(attribute->Value()));
    }
    const char* text = child->GetText();
    if (text != nullptr) {
      bytes += static_cast<int64_t>(std::char_traits<char>::length(text));
    }
    if (bytes > limits.articleBytes) {
      std::u16string title;
      XmlGetAttr(child, u"title", title);
      err = QorvFormatText(u"The article %s is larger than %d bytes.", title, limits.articleBytes);
      return false;
    }
    if (child->FirstChildElement() != nullptr &&
        !CheckArticleElements(child, depth + 1, limits, err)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool CRobotLib::UploadXmlArticles(CQorvTinyXmlDoc& document, int32_t& sum, int64_t userId,
                                  int64_t parentId, int32_t& uploaded, int32_t& duplicated,
                                  std::u16string& err) {
  sum = 0;
  uploaded = 0;
  duplicated = 0;
  err.clear();
  tinyxml2::XMLElement* root = document.GetRootElement();
  if (root == nullptr || XmlGetName(root) != u"articles") {
    err = QorvTranslate(u"XML format error.");
    return false;
  }
  return UploadXmlArticleElements(root, sum, userId, parentId, uploaded, duplicated, err);
}

bool CRobotLib::UploadXmlArticleElements(const tinyxml2::XMLElement* element, int32_t& sum,
                                         int64_t userId, int64_t parentId, int32_t& uploaded,
                                         int32_t& duplicated, std::u16string& err) {
  if (element == nullptr) {
    return true;
  }
  if (!CheckArticleElements(element, 0, GetUploadLimits(), err)) {
    return false;
  }
  UploadBatch batch(Db());
  return UploadXmlArticleLevel(batch, element, sum, userId, parentId, uploaded, duplicated,
                               err) &&
         FinishUploadBatch(batch, err);
}

bool CRobotLib::UploadXmlArticleLevel(UploadBatch& batch, const tinyxml2::XMLElement* element,
                                      int32_t& sum, int64_t userId, int64_t parentId,
                                      int32_t& uploaded, int32_t& duplicated,
                                      std::u16string& err) {
  const int64_t articleCap = GetUploadLimits().articleBytes;
  for (const tinyxml2::XMLElement* child = element->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    CArticleItem article;
    article.ReadXml(child);
    if (ArticleBytes(article) > articleCap) {
      err = QorvFormatText(u"The article %s is larger than %d bytes.", article.GetTitle(),
                           articleCap);
      return false;
    }
    article.SetUserId(userId);
    article.SetParentId(parentId);
    ++sum;
    if (!StoreUploaded(batch, article, uploaded, duplicated, err)) {
      return false;
    }
    if (child->FirstChildElement() != nullptr &&
        !UploadXmlArticleLevel(batch, child, sum, userId, article.GetId(), uploaded, duplicated,
                               err)) {
      return false;
    }
  }
  return true;
}

// ---- Question-and-answer text ----

bool CRobotLib::UploadTextArticles(CQorvStream& stream, int32_t& sum, int64_t userId,
                                   int64_t parentId, int32_t& uploaded, int32_t& duplicated,
                                   std::u16string& err) {
  const CRobotUploadLimits limits = GetUploadLimits();
  if (!StartUpload(stream.size, limits, sum, uploaded, duplicated, err)) {
    return false;
  }
  CArticleItem model;
  model.SetUserId(userId);
  model.SetParentId(parentId);
  if (parentId != -1) {
    CArticleItem parent;
    if (!ReadArticle(parent, err, parentId)) {
      return false;
    }
    model.SetFlag(kArticleFlagInternal, parent.HasFlag(kArticleFlagInternal));
  }
  static const char16_t* const kQuestionKeys[] = {
      u"Question.Ask.English->Q:",
      u"Question.Ask.English_ChinestColon->Q：",
      u"Question.Ask.Chinest_English_Colon->问:",
      u"Question.Ask.Chinest_Chinese_Colon->问：",
  };
  static const char16_t* const kAnswerKeys[] = {
      u"Question.Answer.English->A:",
      u"Question.Answer.English_ChinestColon->A：",
      u"Question.Answer.Chinest_English_Colon->答:",
      u"Question.Answer.Chinest_Chinese_Colon->答：",
  };
  std::vector<std::u16string> questionPrefixes;
  std::vector<std::u16string> answerPrefixes;
  for (const char16_t* key : kQuestionKeys) {
    questionPrefixes.push_back(QorvTranslate(key));
  }
  for (const char16_t* key : kAnswerKeys) {
    answerPrefixes.push_back(QorvTranslate(key));
  }
  auto prefixOf = [](const std::u16string& line, const std::vector<std::u16string>& prefixes,
                     int32_t& length) {
    for (const std::u16string& prefix : prefixes) {
      if (StartsWithPrefix(line, prefix, length)) {
        return true;
      }
    }
    return false;
  };

  // The whole text is read and checked before the first article is stored.
  std::vector<std::pair<std::u16string, std::u16string>> pairs;
  try {
    std::vector<std::u16string> lines;
    int64_t lineNumber = 0;
    if (!ReadUtf8Lines(stream, lines, lineNumber)) {
      err = QorvFormatText(u"Line %d of the uploaded text is not UTF-8 text; nothing was stored.",
                           lineNumber);
      return false;
    }
    std::u16string question;
    std::u16string answer;
    for (const std::u16string& raw : lines) {
      const std::u16string line = CleanLine(raw);
      int32_t length = 0;
      if (prefixOf(line, questionPrefixes, length)) {
        if (!question.empty()) {
          pairs.emplace_back(std::move(question), std::move(answer));
        }
        question = TrimBlanks(line.substr(static_cast<size_t>(length)));
        answer.clear();
      } else if (!question.empty()) {
        if (prefixOf(line, answerPrefixes, length)) {
          answer += TrimBlanks(line.substr(static_cast<size_t>(length)));
        } else {
          answer += line;
        }
      }
    }
    if (!question.empty()) {
      pairs.emplace_back(std::move(question), std::move(answer));
    }
  } catch (const std::bad_alloc&) {
    err = RobotLibMemoryNotEnough();
    return false;
  }
  for (const auto& pair : pairs) {
    if (static_cast<int64_t>(pair.first.size() + pair.second.size()) * 2 > limits.articleBytes) {
      err = QorvFormatText(u"The article %s is larger than %d bytes.", pair.first,
                           limits.articleBytes);
      return false;
    }
  }

  UploadBatch batch(Db());
  for (const auto& pair : pairs) {
    CArticleItem article;
    article.Assign(model);
    article.SetTitle(pair.first);
    article.SetContent(pair.second);
    ++sum;
    if (!StoreUploaded(batch, article, uploaded, duplicated, err)) {
      return false;
    }
  }
  return FinishUploadBatch(batch, err);
}

// ---- Uploaded bytes ----

bool CRobotLib::UploadArticlesData(CQorvStream& data, int32_t& sum, int64_t userId,
                                   int64_t parentId, int32_t& uploaded, int32_t& duplicated,
                                   std::u16string& err) {
  const CRobotUploadLimits limits = GetUploadLimits();
  if (!StartUpload(data.size, limits, sum, uploaded, duplicated, err)) {
    return false;
  }
  data.Seek(0, 0);
  const bool packed = g_QorvDllKnl != nullptr && g_QorvDllKnl->IsCompressedStream(&data);
  if (!packed) {
    return UploadTextArticles(data, sum, userId, parentId, uploaded, duplicated, err);
  }
  CQorvSerializationStream expanded;
  CQorvSerializationStream key;
  const int32_t cap = static_cast<int32_t>(std::min<int64_t>(limits.fileBytes, INT32_MAX));
  data.Seek(0, 0);
  // The packed header states the expanded length: a file that would grow
  // past the cap is refused before anything is expanded.
  if (!KnlPackedLengthWithin(&data, cap) ||
      !g_QorvDllKnl->ExpandStream(&data, &expanded, &key, nullptr)) {
    err = QorvFormatText(
        u"The article file is damaged or larger than %d bytes when it is expanded.",
        limits.fileBytes);
    return false;
  }
  // The expanded bytes are read in the character set their declaration
  // names (UTF-8 without one): GBK, Big5, UTF-16 and the ANSI page too.
  CQorvTinyXmlDoc document;
  std::u16string loadErr;
  if (!document.LoadFromStream(expanded, loadErr)) {
    err = QorvTranslate(u"Load XML from stream failed.");
    return false;
  }
  return UploadXmlArticles(document, sum, userId, parentId, uploaded, duplicated, err);
}
