// The headless finisher: the same chain of actions as the window, driven by a
// command line, for scripts and servers.
#pragma once

namespace folvane::pdf {

// plisset-cli [options] input output. Exit status 0 on success, 1 with the message
// on standard error for any error, 2 for a usage error.
int plissetcli_main(int argc, char** argv);

}  // namespace folvane::pdf
