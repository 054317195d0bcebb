// The schema of a db.sqlite connection in the form of golden/schema.txt, shared by the tests
// that compare a migrated database against it.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include "quib/database/sqlite.hpp"

#ifndef QUIB_MIGRATIONS_DIR
#error "QUIB_MIGRATIONS_DIR must name the directory of the main migration files"
#endif

namespace quib::models::test_support {

// Binary mode hands over the bytes as they are, so a "\r" in the file stays and would show up as a
// difference. A path that can't be opened throws, which keeps it apart from an empty file, whose
// text is "".
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every row of the result, columns joined by "|" and rows ended by "\n"; NULL reads "NULL".
inline std::string query_text(database::Connection& db, const std::string& sql) {
  auto statement = db.prepare(sql);
  if (!statement) throw std::runtime_error(sql + ": " + statement.error().text);
  std::string out;
  // A step has three outcomes: an error throws with the SQL in front, false ends the result, true
  // gives a row. A query without rows returns "".
  for (;;) {
    auto has_row = statement->step();
    if (!has_row) throw std::runtime_error(sql + ": " + has_row.error().text);
    if (!*has_row) return out;
    const database::Row row = statement->row();
    for (int i = 0; i < row.column_count(); ++i) {
      if (i > 0) out += '|';
      // The type is checked before the text so that NULL and an empty string, which adds nothing
      // between its separators, read differently.
      out += row.type(i) == database::ColumnType::Null ? "NULL" : std::string(row.text(i));
    }
    out += '\n';
  }
}

// The schema as golden/schema.txt writes it.
inline std::string schema_snapshot(database::Connection& db) {
  std::string out;
  // Sorting by name makes the text independent of the order in which migrations created the
  // tables.
  std::istringstream tables(
      query_text(db, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name"));
  for (std::string table; std::getline(tables, table);) {
    out += "table " + table + "\n";
    // In SQL, NULL || text is NULL, so one missing default would blank the whole line without
    // IFNULL. A key column reads "  col id | TEXT | NOT NULL | none | pk 1", where the last number
    // is its place within the primary key.
    out += query_text(db,
        "SELECT '  col ' || name || ' | ' || IIF(type = '', 'no type', type) || ' | ' || "
        "IIF(\"notnull\", 'NOT NULL', 'nullable') || ' | ' || IFNULL(dflt_value, 'none') || "
        "IIF(pk > 0, ' | pk ' || pk, '') FROM pragma_table_xinfo('" + table + "') ORDER BY cid");
    // "to" is NULL when the foreign key names no parent column; the parentheses then vanish along
    // with it.
    out += query_text(db,
        "SELECT '  fk ' || \"from\" || ' -> ' || \"table\" || IFNULL('(' || \"to\" || ')', '') || "
        "' ON DELETE ' || on_delete || ' ON UPDATE ' || on_update "
        "FROM pragma_foreign_key_list('" + table + "') ORDER BY \"from\"");
    // Indexes behind a primary key are left out, as the column lines already show the key. For a
    // partial index, 7 is the length of ' WHERE ', so SUBSTR starts at the first character of the
    // condition.
    out += query_text(db,
        "SELECT '  index ' || l.name || IIF(l.\"unique\", ' unique ', ' non-unique ') || "
        "l.origin || ' (' || (SELECT GROUP_CONCAT(name, ', ') FROM "
        "(SELECT name FROM pragma_index_info(l.name) ORDER BY seqno)) || ')' || "
        "IIF(l.partial, ' where ' || (SELECT SUBSTR(sql, INSTR(sql, ' WHERE ') + 7) "
        "FROM sqlite_schema WHERE name = l.name), '') "
        "FROM pragma_index_list('" + table + "') AS l WHERE l.origin <> 'pk' ORDER BY l.name");
  }
  return out;
}

// golden/schema.txt without its comment lines.
inline std::string golden_schema() {
  std::istringstream golden(read_file(std::filesystem::path(QUIB_MIGRATIONS_DIR) / ".." / "tests" /
                                      "golden" / "schema.txt"));
  std::string expected;
  for (std::string line; std::getline(golden, line);) {
    // A '#' counts only at the start or after exactly two spaces; blank lines stay and take part
    // in the comparison. getline drops the line end and "\n" is put back, so a last line without
    // one still matches the snapshot.
    if (!line.starts_with('#') && !line.starts_with("  #")) expected += line + "\n";
  }
  return expected;
}

}  // namespace quib::models::test_support
