// The `tarnel-versify` command line: renumbers the chapters and verses of USFM (or USX,
// USJ) files from one versification to another. Returns the exit status: 0 when every
// file was renumbered, 1 on any failure, 2 for a usage error.
#pragma once

namespace tarnel {

int versifymain(int argc, char** argv);

}  // namespace tarnel
