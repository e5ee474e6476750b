// tarnel-versify: renumbers USFM files from one versification to another.
//   tarnel-versify -f eng.vrs -t org.vrs GEN.usfm              renumbers GEN.usfm in place
//   tarnel-versify -f eng.vrs -t org.vrs books/ -o renumbered/ each book of books/ into renumbered/
#include "tarnel/versifycli.h"

int main(int argc, char** argv) { return tarnel::versifymain(argc, argv); }
