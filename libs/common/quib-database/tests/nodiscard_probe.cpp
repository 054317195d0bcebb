// Compiled by the DatabaseNodiscard tests with unused results as errors. PROBE 0 drops nothing
// and must compile, which shows the failures come from the dropped results; PROBE -1 drops
// every result the caller must look at, each on the line after its `#if`, and each of those
// lines must be refused (nodiscard_check.cmake). PROBE N drops the Nth alone.
#include "quib/database/pool.hpp"
#include "quib/database/sqlite.hpp"
#include "quib/database/transaction.hpp"

using namespace quib::database;

#if PROBE == -1
#define DROPS(n) 1
#else
#define DROPS(n) (PROBE == n)
#endif

void probe(Connection& c, Statement& s, Transaction& t, DbPool& p, const StatementKey& k) {
  (void)c, (void)s, (void)t, (void)p, (void)k;
#if DROPS(1)
  Connection::open("");
#endif
#if DROPS(2)
  c.execute("");
#endif
#if DROPS(3)
  c.prepare("");
#endif
#if DROPS(4)
  c.cached("");
#endif
#if DROPS(5)
  c.cached(k);
#endif
#if DROPS(6)
  c.create_function("f", 0, nullptr);
#endif
#if DROPS(7)
  c.has_column("t", "a");
#endif
#if DROPS(8)
  s.bind(1, Value{});
#endif
#if DROPS(9)
  s.bind_unowned(1, Value{});
#endif
#if DROPS(10)
  s.bind_unowned_text(1, "");
#endif
#if DROPS(11)
  s.step();
#endif
#if DROPS(12)
  Transaction::begin(c);
#endif
#if DROPS(13)
  t.check_open();
#endif
#if DROPS(14)
  t.commit();
#endif
#if DROPS(15)
  t.rollback();
#endif
#if DROPS(16)
  init_connection(c);
#endif
#if DROPS(17)
  DbPool::open({});
#endif
#if DROPS(18)
  p.get();
#endif
#if DROPS(19)
  Error::sql("");
#endif
}
