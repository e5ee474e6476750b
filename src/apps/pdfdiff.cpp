// pdfdiff: renders two PDFs and writes the pages that differ, with the changes marked
// in two colours.
#include "diff/pdfdiff.h"

int main(int argc, char** argv) { return folvane::pdf::pdfdiff_main(argc, argv); }
