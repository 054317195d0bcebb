// Compiled once per PROBE value by the DatabaseNodiscard tests, with unused results as errors:
// each value drops one result the caller must look at, so each compile must fail. PROBE 0
// drops nothing and must compile, which shows the failures come from the dropped result.
#include "quib/database/pool.hpp"
#include "quib/database/sqlite.hpp"
#include "quib/database/transaction.hpp"

using namespace quib::database;

void probe(Connection& c, Statement& s, Transaction& t, DbPool& p, const StatementKey& k) {
  (void)c, (void)s, (void)t, (void)p, (void)k;
#if PROBE == 1
  Connection::open("");
#elif PROBE == 2
  c.execute("");
#elif PROBE == 3
  c.prepare("");
#elif PROBE == 4
  c.cached("");
#elif PROBE == 5
  c.cached(k);
#elif PROBE == 6
  c.create_function("f", 0, nullptr);
#elif PROBE == 7
  c.has_column("t", "a");
#elif PROBE == 8
  s.bind(1, Value{});
#elif PROBE == 9
  s.bind_unowned(1, Value{});
#elif PROBE == 10
  s.bind_unowned_text(1, "");
#elif PROBE == 11
  s.step();
#elif PROBE == 12
  Transaction::begin(c);
#elif PROBE == 13
  t.check_open();
#elif PROBE == 14
  t.commit();
#elif PROBE == 15
  t.rollback();
#elif PROBE == 16
  init_connection(c);
#elif PROBE == 17
  DbPool::open({});
#elif PROBE == 18
  p.get();
#elif PROBE == 19
  Error::sql("");
#endif
}
