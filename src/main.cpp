#include "rekordbox_cli.h"

int main(int argc, char** argv) { return rekordbox_cli::main(argc, argv); }
