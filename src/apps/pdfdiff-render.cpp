// pdfdiff-render: the page renderer that pdfdiff starts, one per file; not meant to be run
// by hand. It still answers --version and --help as every program does.
#include <cstdio>
#include <cstring>

#include "diff/pdfdiff.h"
#include "utils/cliconv.h"

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        const std::string name = folvane::cli::progname(argv, "pdfdiff-render");
        if (argv[1][2] == 'v')
            std::printf("%s %s\n", name.c_str(), folvane::VersionStr);
        else
            std::printf("Usage: %s FILE SCALE MAXPIXELS MEMORY SECONDS SLOTS\n"
                        "Renders the pages of FILE for pdfdiff, which starts it with its socket and shared\n"
                        "memory on descriptors 3 and up; not meant to be run by hand.\n\n"
                        "Exit status:\n  0  the pages were rendered, or the caller stopped reading\n"
                        "  2  not started by pdfdiff\n",
                        name.c_str());
        return 0;
    }
    return folvane::pdf::pdfdiff_render_main(argc, argv);
}
