// Runs the backup manager's integrity check on a library, as the gate and
// create_backup do, and prints the outcome. With --times N it runs N checks
// in one process (the key is derived once), which is the floor of a backup:
// a copy plus two checks.
//
//   check_library LIBRARY [--times N]

#include "rekordbox_backup.h"

#include <CLI/CLI.hpp>

#include <iostream>

int main(int argc, char** argv) {
  CLI::App app{"Integrity check of a library"};
  std::string library;
  int times = 1;
  app.add_option("library", library, "The library file (master.db)")->required();
  app.add_option("--times", times, "Checks to run");
  CLI11_PARSE(app, argc, argv);
  try {
    const rekordbox_backup::RekordboxBackupManager manager(library);
    for (int i = 0; i < times; ++i) {
      const auto result = manager.verify_db_integrity();
      if (!result.valid) {
        std::cerr << *result.message << "\n";
        return 1;
      }
    }
    std::cout << "ok\n";
  } catch (const std::exception& e) {
    std::cerr << "check_library: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
