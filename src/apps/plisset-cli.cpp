/*
 * Hands the command line to plissetcli_main and returns its result as the exit status.
 */
#include "finishing/plissetcli.h"

int main(int argc, char** argv) { return folvane::pdf::plissetcli_main(argc, argv); }
