#include "rekordbox_cli.h"

#ifdef RBCLI_WITH_JEMALLOC
// jemalloc reads its options from this symbol at start-up. Huge pages cut
// the page faults of building the lookups (hundreds of MB touched once) by
// a factor of 512; on a system without them the option does nothing. One
// arena: the threads that read the library in parts then share the memory
// they free instead of each touching fresh pages (fresh memory is what costs
// here), and the process's peak stays lower.
// Only Linux has transparent huge pages; elsewhere jemalloc would refuse the
// options with a message on standard error, which the host reads.
extern "C" {
extern const char* malloc_conf;
#ifdef __linux__
const char* malloc_conf = "narenas:1,thp:always,metadata_thp:always";
#else
const char* malloc_conf = "narenas:1";
#endif
}
#endif

int main(int argc, char** argv) { return rekordbox_cli::main(argc, argv); }
