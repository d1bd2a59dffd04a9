// The road of a visitor's question: the question's keywords are scored over
// the keyword index (through the keyword cache), the best articles are kept
// by fixed thresholds, and the answer is stored as a talk from the robot to
// the asker: one article, a list of articles, or a fixed code.
#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "dbserver/engine/robot_lib.h"
#include "foundation/content_items.h"
#include "foundation/locale.h"
#include "foundation/pager.h"
#include "serverlist/robot_options.h"

namespace {

// Removes (destroying) the article at the index.
void DropAt(CQorvArray<CArticleItem*>& articles, int32_t index) { articles.Delete(index, true); }

}  // namespace

bool CRobotLib::RankKeywords(const CQorvKeywordsMap& keywords, int64_t pageIndex,
                             int64_t countPerPage, bool counted,
                             std::vector<CQorvIdDoubleMap::Entry>& page, int64_t& scored,
                             std::u16string& err) {
  // Every keyword's scores, in the keywords' order, held while they are
  // ranked: an article's score sums its keywords' terms in that order.
  std::vector<std::shared_ptr<const CQorvKeywordScores>> held;
  std::vector<CQorvScoreRanker::Keyword> weighted;
  try {
    held.reserve(static_cast<size_t>(keywords.Count()));
    weighted.reserve(static_cast<size_t>(keywords.Count()));
    for (const auto& entry : keywords) {
      std::shared_ptr<const CQorvKeywordScores> scores;
      if (!ReadKeywordScores(entry.first, scores, err)) {
        if (err.empty()) {
          err = RobotLibMemoryNotEnough();
        }
        return false;
      }
      weighted.push_back({scores.get(), entry.second});
      held.push_back(std::move(scores));
    }
  } catch (const std::bad_alloc&) {
    err = RobotLibMemoryNotEnough();
    return false;
  }
  std::unique_ptr<CQorvScoreRanker> ranker = m_rankers.Borrow();
  scored = 0;
  const bool ranked =
      ranker && (counted || pageIndex != 0
                     ? ranker->Rank(weighted, false, pageIndex, countPerPage, page, scored)
                     : ranker->RankBest(weighted, countPerPage, page));
  m_rankers.GiveBack(std::move(ranker));
  if (!ranked) {
    err = RobotLibMemoryNotEnough();
    return false;
  }
  return true;
}

bool CRobotLib::SearchArticles(const std::u16string& question, CQorvArray<CArticleItem*>& articles,
                               CQorvPager& pager, std::u16string& err) {
  return FindArticles(question, articles, pager, true, err);
}

bool CRobotLib::FindArticles(const std::u16string& question, CQorvArray<CArticleItem*>& articles,
                             CQorvPager& pager, bool counted, std::u16string& err) {
  articles.FreeAll();
  err.clear();
  pager.SetSumCount(0);
  CQorvKeywordsMap keywords;
  if (!ExtractKeywords(false, true, true, true, true, question, 1, keywords, false)) {
    err = QorvTranslate(u"Extract keywords failed.");
    return false;
  }
  if (keywords.Count() == 0) {
    return true;
  }
  // The page best first: a higher score, then (for a stable page order)
  // the lower id; a score that is not a number ranks below every number.
  // A negative page index reads as the first. A ranking of the same
  // keywords and page comes from the ranking cache while no keyword rows
  // changed: its epoch is read before any keyword score.
  const int64_t pageIndex = std::max<int64_t>(pager.GetPageIndex(), 0);
  const int64_t countPerPage = pager.GetCountPerPage();
  std::u16string key;
  const bool keyed =
      CRobotRankCache::MakeKey(keywords, false, counted, pageIndex, countPerPage, key);
  std::vector<CQorvIdDoubleMap::Entry> page;
  int64_t scored = 0;
  uint64_t epoch = 0;
  if (!keyed || !m_ranks.Find(key, page, scored, epoch)) {
    if (!RankKeywords(keywords, pageIndex, countPerPage, counted, page, scored, err)) {
      return false;
    }
    if (keyed) {
      m_ranks.Store(std::move(key), page, scored, epoch);
    }
  }
  pager.SetSumCount(static_cast<int32_t>(scored));
  for (const auto& [rankedId, rankedScore] : page) {
    CArticleItem* article = new (std::nothrow) CArticleItem();
    if (article == nullptr || !ReadArticle(*article, err, rankedId) || !articles.Add(article)) {
      if (err.empty()) {
        err = RobotLibMemoryNotEnough();
      }
      delete article;
      articles.FreeAll();
      return false;
    }
    article->SetScore(rankedScore);
  }
  return true;
}

bool CRobotLib::CheckQuestionLength(const std::u16string& question, std::u16string& err) {
  if (question.size() <= static_cast<size_t>(kMaxQuestionLength)) {
    return true;
  }
  err = QorvFormatText(u"The question is longer than %d characters.", kMaxQuestionLength);
  return false;
}

bool CRobotLib::SelectAnswers(const std::u16string& question, int32_t count, bool exactTitle,
                              CQorvArray<CArticleItem*>& articles, std::u16string& err) {
  CQorvPager pager;
  pager.SetPageIndex(0);
  pager.SetCountPerPage(count);
  if (!FindArticles(question, articles, pager, false, err)) {
    return false;
  }
  FilterAnswers(question, exactTitle, articles);
  return true;
}

bool CRobotLib::FilterAnswers(const std::u16string& question, bool exactTitle,
                              CQorvArray<CArticleItem*>& articles) {
  if (articles.Count() == 0) {
    return true;
  }
  const double top = articles.GetAt(0)->GetScore();
  if (!(top >= kAnswerThreshold)) {
    if (!(exactTitle && PreferExactTitle(question, articles))) {
      articles.FreeAll();
    }
    return true;
  }
  const double floor = top * kAnswerShare;
  for (int32_t i = articles.Count() - 1; i >= 1; --i) {
    if (articles.GetAt(i)->GetScore() < floor) {
      DropAt(articles, i);
    }
  }
  if (exactTitle && PreferExactTitle(question, articles)) {
    return true;
  }
  if (articles.Count() > 1 && articles.GetAt(0)->HasFlag(kArticleFlagInternal)) {
    while (articles.Count() > 1) {
      DropAt(articles, articles.Count() - 1);
    }
  } else {
    for (int32_t i = articles.Count() - 1; i >= 1; --i) {
      if (articles.GetAt(i)->HasFlag(kArticleFlagInternal)) {
        DropAt(articles, i);
      }
    }
  }
  return true;
}

bool CRobotLib::PreferExactTitle(const std::u16string& question,
                                 CQorvArray<CArticleItem*>& articles) {
  if (articles.Count() == 0) {
    return false;
  }
  std::u16string wanted;
  if (!KeywordsToText(false, question, wanted)) {
    return false;
  }
  for (int32_t i = 0; i < articles.Count(); ++i) {
    CArticleItem* article = articles.GetAt(i);
    std::u16string title;
    if (KeywordsToText(false, article->GetTitle(), title) && title == wanted) {
      articles.Delete(i, false);
      articles.FreeAll();
      articles.Add(article);
      return true;
    }
  }
  return false;
}

bool CRobotLib::IsAskerAllowed(int64_t askerId, int64_t sessionUserId, bool sessionIsAdmin) {
  return sessionIsAdmin || askerId == sessionUserId;
}

bool CRobotLib::AnswerQuestion(const std::u16string& question, int64_t& newTalkId,
                               int64_t questionTalkId, int64_t robotId, int64_t askerId,
                               std::u16string& err) {
  newTalkId = -1;
  err.clear();
  // Only a robot answers: a talk "from" any other user would put words
  // into that user's mouth.
  CUserItem robot;
  if (!ReadUser(robot, err, robotId)) {
    return false;
  }
  if (!robot.IsRobot()) {
    err = QorvFormatText(u"The user %s is not a robot.", robot.GetUsername());
    return false;
  }
  CTalkItem talk;
  talk.SetFromId(robotId);
  talk.SetToId(askerId);
  talk.SetAnswerType(kAnswerTypeDefault);
  talk.SetContentType(kContentTypeText);
  bool answered = false;
  const bool mustLogin = g_RobotOptions != nullptr &&
                         g_RobotOptions->GetMustLoginBeforeAskQuestionLocked();
  if (askerId == -1 && mustLogin) {
    talk.SetAnswerType(kAnswerTypeCode);
    talk.SetContent(u"$MUST_LOGIN");
    answered = true;
  } else {
    CQorvArray<CArticleItem*> articles;
    if (!SelectAnswers(question, 10, true, articles, err)) {
      return false;
    }
    if (articles.Count() == 0) {
      talk.SetAnswerType(kAnswerTypeCode);
      talk.SetContent(u"$NO_ANSWER");
    } else if (articles.Count() == 1) {
      const CArticleItem* article = articles.GetAt(0);
      CQorvContentItems items;
      const std::u16string title =
          article->HasFlag(kArticleFlagInternal) ? std::u16string() : article->GetTitle();
      std::u16string xml;
      if (!items.AddTitleItem(title) || !items.AddTextItem(article->GetContent()) ||
          !items.GetXmlText(xml)) {
        articles.FreeAll();
        err = RobotLibMemoryNotEnough();
        return false;
      }
      articles.FreeAll();
      talk.SetContentType(kContentTypeItems);
      talk.SetAnswerType(kAnswerTypeArticle);
      talk.SetContent(xml);
      // The reader of the answer is the asker.
      CRobotReader reader;
      reader.userId = askerId;
      if (!ConvertKeywords(false, true, talk, err, reader)) {
        return false;
      }
      answered = true;
    } else {
      articles.FreeAll();
      talk.SetAnswerType(kAnswerTypeArticleList);
      talk.SetContent(question);
      answered = true;
    }
  }
  // The answer and the question's answered bit share one commit (one entry
  // of the group commit), in that order. The mark is best effort: it runs
  // in a savepoint of its own, so a question talk that cannot be marked
  // leaves the answer stored.
  const bool mark = questionTalkId != -1 && answered;
  bool marked = false;
  CRobotDB& db = Db();
  auto write = [&](std::u16string& groupErr) {
    marked = false;
    if (!db.AddTalk(false, talk, groupErr)) {
      return false;
    }
    if (mark) {
      std::u16string ignored;
      marked = db.RunInSavepoint(
          [&](std::u16string& markErr) {
            return db.SetTalkAnswered(false, true, questionTalkId, markErr);
          },
          ignored);
    }
    return true;
  };
  if (!db.CommitInGroup(write, err)) {
    return false;
  }
  m_talks.PutCopy(talk.GetId(), talk);
  if (marked) {
    m_talks.Update(questionTalkId,
                   [](CTalkItem& cached) { cached.SetFlag(kTalkFlagAnswered, true); });
  }
  newTalkId = talk.GetId();
  return true;
}
