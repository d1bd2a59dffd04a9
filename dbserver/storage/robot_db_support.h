// Small pieces the table operations of CRobotDB share: ids and paging
// written into SQL text (as numbers only), the sum count of a pager, the
// "missing id" message, and LIKE patterns built from search text.
#pragma once

#include <cstdint>
#include <string>

#include "dbserver/storage/sql_layer.h"
#include "foundation/array.h"
#include "foundation/pager.h"

namespace RobotDbSql {

// The id in decimal.
std::u16string Decimal(int64_t value);

// " IN(" + the ids in decimal joined by "," + ")"; false when memory runs
// out (err then holds "Memory not enough.").
bool InList(const CQorvArray<int64_t>& ids, std::u16string& out, std::u16string& err);

// The pager's " LIMIT count OFFSET start" (empty when it does not page),
// worked out in 64 bits.
std::u16string LimitOffset(const CQorvPager& pager);
// The pager's " LIMIT start,count" likewise.
std::u16string Limit(const CQorvPager& pager);

// Stores a row count as the pager's 32-bit sum count, held at the largest
// 32-bit value instead of wrapping.
void SetSumCount(CQorvPager& pager, int64_t count);

// "The record where id equals %d doesn't exist." with the id (all 64 bits).
std::u16string MissingIdMessage(int64_t id);

// The escape clause that goes after every LIKE whose pattern comes from
// LikeContains / LikeEscape.
inline constexpr char16_t kLikeEscape[] = u" ESCAPE '\\'";
// The text with "\", "%" and "_" escaped by "\", so LIKE matches them as
// themselves.
std::u16string LikeEscape(const std::u16string& text);
// "%" + the escaped text + "%": rows that contain the text.
std::u16string LikeContains(const std::u16string& text);

// Prepares the SQL (its one parameter is the id), binds the id and steps
// to the row. Null when that fails (err set), also when there is no row
// (err then the missing-id message).
// The statement is the connection's kept one for the SQL.
CQorvKeptStmt SelectById(CQorvSql& db, const std::u16string& sql, int64_t id,
                         std::u16string& err);

// Steps through a statement whose column 0 is an id, appending each id.
// A step error sets err and empties the list.
bool StepIds(CQorvSql& db, CQorvSqlStmt& stmt, CQorvArray<int64_t>& ids, std::u16string& err);

// Prepares "SELECT COUNT(*) FROM" ... on the statement, binds the text to
// the first `textBindings` parameters, steps it and stores the count in
// the pager. Any failure (the count's step included) fails.
bool CountInto(CQorvSql& db, CQorvSqlStmt& stmt, const std::u16string& sql,
               const std::u16string& text, int32_t textBindings, CQorvPager& pager,
               std::u16string& err);

}  // namespace RobotDbSql
