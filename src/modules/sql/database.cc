/*
 * Matches the driver name exactly, case included, and wraps the chosen class in a Database
 * pointer; a name that matches neither comes back as an error value.
 */
#include "modules/sql/database.h"

#include <string>

#include "modules/sql/mysql_database.h"
#include "modules/sql/sqlite_database.h"

namespace validator::modules::sql {

Result<std::unique_ptr<Database>> OpenDatabase(std::string_view driver, std::string_view name) {
  if (driver == "mysql") return std::unique_ptr<Database>(std::make_unique<MysqlDatabase>(name));
  if (driver == "sqlite3")
    return std::unique_ptr<Database>(std::make_unique<SqliteDatabase>(std::string(name)));
  return Error("unknown driver \"" + std::string(driver) + "\"");
}

}  // namespace validator::modules::sql
