// pdfdiff-render: the rendering helper that pdfdiff and the window's Diff action start,
// one per file, under resource limits.
#include "diff/pdfdiff.h"

int main(int argc, char** argv) { return folvane::pdf::pdfdiff_render_main(argc, argv); }
