// Runs the backup manager's integrity check on a library, as the gate and
// create_backup do, and prints the outcome. With --times N it runs N checks
// in one process (the key is derived once), which is the floor of a backup:
// a copy plus two checks.
//
//   check_library LIBRARY [--times N] [--create-backup]
//
// With --create-backup it takes one backup through create_backup instead and
// prints the seconds it took (the process's start and key derivation apart).

#include "rekordbox_backup.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <filesystem>
#include <iostream>

int main(int argc, char** argv) {
  CLI::App app{"Integrity check of a library"};
  std::string library;
  int times = 1;
  app.add_option("library", library, "The library file (master.db)")->required();
  app.add_option("--times", times, "Checks to run");
  bool create = false;
  app.add_flag("--create-backup", create, "Take one backup and print the seconds it took");
  CLI11_PARSE(app, argc, argv);
  try {
    rekordbox_backup::RekordboxBackupManager manager(library);
    if (create) {
      // Derive the key first, as the gate's own check does before a backup.
      if (!manager.verify_db_integrity().valid) return 1;
      // The floor, measured in the same process: two checks and a plain copy.
      const auto floor_start = std::chrono::steady_clock::now();
      manager.verify_db_integrity();
      manager.verify_db_integrity();
      std::filesystem::copy_file(library, library + ".floor-copy", std::filesystem::copy_options::overwrite_existing);
      std::filesystem::remove(library + ".floor-copy");
      const std::chrono::duration<double> floor = std::chrono::steady_clock::now() - floor_start;
      const auto start = std::chrono::steady_clock::now();
      const auto result = manager.create_backup();
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      if (!result.success) {
        std::cerr << *result.message << "\n";
        return 1;
      }
      std::cout << "create_backup " << took.count() << " s, copy + two checks " << floor.count()
                << " s, ratio " << took.count() / floor.count() << "\n";
      return 0;
    }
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
