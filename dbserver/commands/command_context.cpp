/*
 * Reads a command's arguments from the request root's attributes, adds and charges children of the
 * response root, and shapes list pages. Every charge goes through ChargeBytes to the session's
 * answer charge, and DropBytes gives bytes back. CRobotPageRows relies on the same context: Keep
 * charges each row it keeps, and Finish gives back the charge of each row it takes out again.
 */
#include "dbserver/commands/command_context.h"

#include <algorithm>

#include "foundation/locale.h"
#include "foundation/strings.h"

std::u16string CRobotCommandContext::Text(std::u16string_view name) const {
  std::u16string value;
  XmlGetAttr(request, name, value);
  return value;
}

int64_t CRobotCommandContext::Id(std::u16string_view name) const {
  return XmlGetAttrInt64(request, name, -1);
}

bool CRobotCommandContext::Flag(std::u16string_view name) const {
  return XmlGetAttrBool(request, name);
}

int32_t CRobotCommandContext::Int(std::u16string_view name, int32_t defaultValue) const {
  return XmlGetAttrInt(request, name, defaultValue);
}

void CRobotCommandContext::Ids(std::u16string_view name, CQorvArray<int64_t>& ids) const {
  // The rule of CQorvStrings::TextToInt64Array (an empty part ends the
  // list), read in one pass: a request may carry hundreds of thousands of
  // ids, and splitting off copies of the rest would cost their square.
  ids.Clear();
  const std::u16string text = Text(name);
  std::u16string part;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(u',', start);
    if (end == std::u16string::npos) {
      end = text.size();
    }
    if (end == start) {
      return;
    }
    part.assign(text, start, end - start);
    const int64_t value = CQorvStrings::WideToInt64(part.c_str());
    if (value != -1) {
      ids.Add(value);
    }
    // A trailing comma ends the loop with no empty part, so "1,2," reads as 1 and 2.
    start = end + 1;
  }
}

tinyxml2::XMLElement* CRobotCommandContext::AddChild(const char16_t* name) {
  tinyxml2::XMLElement* child = nullptr;
  if (!XmlAddChild(response, name, child) || child == nullptr) {
    MemoryNotEnough();
    return nullptr;
  }
  return child;
}

bool CRobotCommandContext::MemoryNotEnough() {
  message = QorvTranslate(u"Memory not enough.");
  return false;
}

CQorvPager CRobotCommandContext::ListPager(const char16_t* purview) const {
  CQorvPager pager;
  ReadPager(pager);
  if (session.HasPurview(purview) || (!pager.IsUnlimited() &&
                                      pager.GetCountPerPage() <= kRowsPerPageWithoutPurview)) {
    return pager;
  }
  // An unlimited pager starts at row 0; otherwise the first row asked for is kept. For example,
  // rows 1000 on become page index 10 of 100 rows.
  const int64_t firstRow = pager.IsUnlimited() ? 0 : pager.GetStartIndex();
  pager.SetCountPerPage(kRowsPerPageWithoutPurview);
  pager.SetPageIndex(static_cast<int32_t>(
      std::min<int64_t>(INT32_MAX, firstRow / kRowsPerPageWithoutPurview)));
  return pager;
}

bool CRobotCommandContext::Charge(const tinyxml2::XMLElement* element) {
  return ChargeBytes(AnswerElementBytes(element));
}

bool CRobotCommandContext::ChargeBytes(int64_t bytes) {
  CQorvAnswerCharge* charge = session.GetAnswerCharge();
  // With no charge on the session, nothing bounds the answer and every charge passes.
  if (charge == nullptr || charge->Add(bytes)) {
    return true;
  }
  // The command server drops this answer and runs the command again, or
  // answers with the refusal.
  message = charge->RefusalMessage();
  return false;
}

void CRobotCommandContext::DropBytes(int64_t bytes) {
  if (CQorvAnswerCharge* charge = session.GetAnswerCharge()) {
    charge->Drop(bytes);
  }
}

// ---- CRobotPageRows ----

CRobotPageRows::CRobotPageRows(CRobotCommandContext& context, const char16_t* purview,
                               const char16_t* childName)
    : m_context(context), m_childName(childName), m_bounded(!context.session.HasPurview(purview)) {}

tinyxml2::XMLElement* CRobotPageRows::Add() { return m_context.AddChild(m_childName); }

bool CRobotPageRows::Keep(tinyxml2::XMLElement* row) {
  if (m_bounded) {
    const int64_t printed = AnswerElementPrintedBytes(row);
    // The m_rows check keeps the first row whatever its printed size.
    if (m_rows > 0 && m_printed + printed > kPageBytesWithoutPurview) {
      m_context.response->DeleteChild(row);
      m_full = true;
      // True, since the row is taken out rather than failed; the caller stops on Full().
      return true;
    }
    m_printed += printed;
  }
  ++m_rows;
  return m_context.Charge(row);
}

void CRobotPageRows::Finish(CQorvPager& pager) {
  if (!m_full || m_rows < 1) {
    return;
  }
  const int64_t first = pager.GetStartIndex();
  int32_t count = m_rows;
  // Finds the largest count that divides the first row's number. For example, first 150 and 7 rows
  // give count 6, page index 25, and one row taken out.
  while (count > 1 && first % count != 0) {
    --count;
  }
  const std::string name = ToUtf8(m_childName);
  for (int32_t extra = m_rows - count; extra > 0; --extra) {
    tinyxml2::XMLElement* last = m_context.response->LastChildElement(name.c_str());
    if (last == nullptr) {
      break;
    }
    // The row's charge is given back before it is deleted, so the answer room keeps counting only
    // the rows that stay.
    m_context.DropBytes(AnswerElementBytes(last));
    m_context.response->DeleteChild(last);
  }
  m_rows = count;
  pager.SetCountPerPage(count);
  pager.SetPageIndex(static_cast<int32_t>(first / count));
}
