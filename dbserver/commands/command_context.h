// What one command of the database server works with, and the common rules
// every command follows for reading its request and writing its answer.
//
// Reading: arguments are attributes of the request root. A missing text
// reads as the empty text; an id as a signed 64-bit decimal with the
// default -1; a flag as "true", "false" or a number (non-zero true), false
// when missing; "ids" as decimal ids joined by "," (a part without digits
// reads 0, -1 is dropped); a pager as "page_index", "count_per_page" and
// "sum_count"; a record as its attributes on the root itself.
//
// Writing: records go onto the response root, lists as one child per
// record ("item", or "talk"/"user"), counts and ids as attributes. The
// dispatcher writes "_result" and "_msg" last, from the handler's result
// and message.
//
// Commands that only read charge what they write into the answer room
// (answer_room.h) as they write it: a charge that fails stops the command
// (false), and the command server runs it again once there is room, so
// such a command changes nothing. Commands that change data write back at
// most the record they were sent, which the request limits bound.
#pragma once

#include <cstdint>
#include <string>

#include "dbserver/commands/answer_room.h"
#include "dbserver/commands/socket_xml_server.h"
#include "foundation/array.h"
#include "foundation/containers.h"
#include "foundation/pager.h"
#include "foundation/xml.h"

class CRobotDBSocketServer;

// The rows a list command answers at most to a session that lacks the
// purview whose pages show that list: an unpaged request, or a longer page,
// gets pages of this many rows.
inline constexpr int32_t kRowsPerPageWithoutPurview = 100;
// The printed bytes of the rows of such a page, at most (its first row is
// answered whatever its size): a page of 100 large records stays small too.
inline constexpr int64_t kPageBytesWithoutPurview = 1 << 20;

struct CRobotCommandContext {
  CQorvServerSocketData& session;
  const tinyxml2::XMLElement* request;
  tinyxml2::XMLElement* response;
  // The text that becomes "_msg": the error of the step that failed.
  std::u16string message;
  // The command server carrying the command out (its password-try
  // throttle); null where a command runs outside one.
  CRobotDBSocketServer* server = nullptr;

  std::u16string Text(std::u16string_view name) const;
  // -1 when missing or empty.
  int64_t Id(std::u16string_view name) const;
  bool Flag(std::u16string_view name) const;
  int32_t Int(std::u16string_view name, int32_t defaultValue = 0) const;
  void Ids(std::u16string_view name, CQorvArray<int64_t>& ids) const;
  void ReadPager(CQorvPager& pager) const { pager.ReadXml(request); }
  // The request's pager for a list that the purview's pages show: as sent
  // when the session holds the purview; otherwise at most
  // kRowsPerPageWithoutPurview rows, from the first row asked for.
  CQorvPager ListPager(const char16_t* purview) const;
  void WritePager(const CQorvPager& pager) { pager.WriteXml(response); }

  // A new child element of the response root, or null; a null child sets
  // the message "Memory not enough.".
  tinyxml2::XMLElement* AddChild(const char16_t* name);
  bool MemoryNotEnough();
  // Charges the element just written (its attributes and text, not its
  // children) to the session's answer; false when the answer must stop
  // growing (the command then returns false at once).
  bool Charge(const tinyxml2::XMLElement* element);
  // The same for bytes counted otherwise (Drop gives them back).
  bool ChargeBytes(int64_t bytes);
  void DropBytes(int64_t bytes);
};

// The rows of one page of a list that the purview's pages show, written as
// children of the response root, each charged as it is kept. For a session
// without the purview the rows' printed text stays within
// kPageBytesWithoutPurview (the first row always kept): the row that would
// pass it is taken out again and the page is full. Finish then answers the
// page as the longest that begins at the row the pager begins at and holds
// only rows kept: its count per page divides that row's number (any count
// for the first row of the list), so that the pages the client counts from
// the answer's pager begin where this one does.
//
//   CRobotPageRows rows(context, kPurviewArticles, u"item");
//   for (each record, while !rows.Full()) {
//     child = rows.Add(); write the record; if (!rows.Keep(child)) fail;
//   }
//   rows.Finish(pager);
class CRobotPageRows {
public:
  CRobotPageRows(CRobotCommandContext& context, const char16_t* purview,
                 const char16_t* childName);

  // A new row (null when it cannot be added: "Memory not enough.").
  tinyxml2::XMLElement* Add();
  // The row's record has been written: false when its charge failed (the
  // list stops and fails); true when it is kept, or when it did not fit
  // and was taken out (Full).
  bool Keep(tinyxml2::XMLElement* row);
  bool Full() const { return m_full; }
  int32_t Count() const { return m_rows; }
  // The pager of a page that is full: its count per page and page index
  // as told above, the rows past that count taken out.
  void Finish(CQorvPager& pager);

private:
  CRobotCommandContext& m_context;
  const char16_t* const m_childName;
  const bool m_bounded;
  int64_t m_printed = 0;
  int32_t m_rows = 0;
  bool m_full = false;
};

// A list of records it owns: destroyed with the list.
template <typename T>
struct COwnedArray : CQorvArray<T*> {
  COwnedArray() = default;
  ~COwnedArray() { this->FreeAll(); }
};

// A record read from the request root (Record::ReadXml) goes through the
// operation; when it succeeds the record, as the operation left it, is
// written onto the response root by write(record, root).
template <typename Record, typename Operation, typename Write>
bool RecordThrough(CRobotCommandContext& context, Operation operation, Write write) {
  Record record;
  record.ReadXml(context.request);
  if (!operation(record)) {
    return false;
  }
  write(record, context.response);
  return true;
}
// The same, written back with Record::WriteXml.
template <typename Record, typename Operation>
bool RecordThrough(CRobotCommandContext& context, Operation operation) {
  return RecordThrough<Record>(context, operation,
                               [](const Record& record, tinyxml2::XMLElement* root) {
                                 record.WriteXml(root);
                               });
}

// One "item" child per record of the list, in list order, each written by
// write(record, child) and charged. Stops at the first child that cannot be
// added (message "Memory not enough.", false) or charged; the children
// added stay.
template <typename List, typename Write>
bool WriteRecordList(CRobotCommandContext& context, const List& list, const char16_t* childName,
                     Write write) {
  for (int32_t i = 0; i < list.Count(); ++i) {
    tinyxml2::XMLElement* child = context.AddChild(childName);
    if (child == nullptr) {
      return false;
    }
    write(list.GetAt(i), child);
    if (!context.Charge(child)) {
      return false;
    }
  }
  return true;
}
