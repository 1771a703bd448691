#include "rekordbox_cli.h"

#ifdef RBCLI_WITH_JEMALLOC
// jemalloc reads its options from this symbol at start-up. Huge pages cut
// the page faults of building the lookups (hundreds of MB touched once) by
// a factor of 512; on a system without them the option does nothing.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "thp:always,metadata_thp:always";
}
#endif

int main(int argc, char** argv) { return rekordbox_cli::main(argc, argv); }
