// tarnel: converts Scripture books between USFM, USX and USJ.
//   tarnel GEN.usfm -F usx            writes GEN.xml
//   tarnel *.usfm -o outdir -F usj    writes outdir/NAME.json for each book
#include "tarnel/usx.h"

int main(int argc, char** argv) { return tarnel::tarnelmain(argc, argv); }
