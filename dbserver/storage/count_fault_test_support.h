// Test helper: a knowledge base whose row counts fail while they step.
// Every "SELECT COUNT(*)" it prepares gets a term that overflows a 64-bit
// integer, so the statement prepares and binds as usual and its step ends
// in an error: the paged lists must then fail instead of answering with a
// stale total.
#pragma once

#include <string>

#include "dbserver/storage/robot_db.h"

class CountFailingRobotDB : public CRobotDB {
 public:
  CountFailingRobotDB() { SetRetryWindow(200, 10); }

  bool Prepare(const std::u16string& sql, CQorvSqlStmt* stmt, std::u16string& err) override {
    static const std::u16string kCount = u"SELECT COUNT(*)";
    if (sql.compare(0, kCount.size(), kCount) == 0) {
      ++countsPrepared;
      return CRobotDB::Prepare(kCount + u"+abs(-9223372036854775807-1)" + sql.substr(kCount.size()),
                               stmt, err);
    }
    return CRobotDB::Prepare(sql, stmt, err);
  }

  int32_t countsPrepared = 0;
};
