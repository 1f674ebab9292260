#pragma once
// The sqlite3 command-line tool, for tests that change a store's database behind its owner.
#include <filesystem>
#include <string>

namespace hv::test {

// True when the sqlite3 tool can be run.
bool have_sqlite3();
// Runs one SQL text on the database file with the tool (no shell); its exit status, -1 when it
// did not exit normally.
int run_sqlite3(const std::filesystem::path& db, const std::string& sql);

}  // namespace hv::test
