/*
 * Hands the command line to plisset_main and returns its result as the exit status.
 */
#include "gui/plisset.h"

int main(int argc, char** argv) { return folvane::gtk::plisset_main(argc, argv); }
