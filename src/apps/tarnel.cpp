// tarnel: converts Scripture books between USFM, USX and USJ.
//   tarnel GEN.usfm -F usx            writes GEN.xml
//   tarnel *.usfm -o outdir -F usj    writes outdir/NAME.json for each book
//   tarnel -V GEN.usfm -F usx         reads it with the validating parser (our usx.rng, or -g FILE)
#include "tarnel/usx.h"
#include "tarnel/validating/usxdocument.h"

int main(int argc, char** argv) {
    const tarnel::ConverterPaths validating = tarnel::validating::converterpaths();
    return tarnel::tarnelmain(argc, argv, &validating);
}
