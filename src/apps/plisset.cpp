// plisset: the finishing window.
#include <unistd.h>

#include <string>

#include <CLI/CLI.hpp>

#include "gui/plisset.h"
#include "utils/cliconv.h"
#include "utils/environment.h"

int main(int argc, char** argv) {
    // From a terminal, and always in the build tree, --help, --version and usage errors are
    // answered here as every other program answers them. A packaged program started without
    // a console leaves them to the window, which shows them in a help window.
    if (!folvane::utils::ispackaged() || isatty(STDOUT_FILENO) || isatty(STDERR_FILENO)) {
        const std::string name = folvane::cli::progname(argv, "plisset");
        CLI::App app{"Finishes a typeset PDF: watermark, overlay, colour format, imposition and diff."};
        folvane::cli::conventions(app, name,
                                  "0  the window was closed\n"
                                  "1  the window could not be shown; the message on standard error says why\n"
                                  "2  usage error: an unknown option or more than one input file");
        std::string infile;
        app.add_option("infile", infile, "Input PDF file to start with; the output is proposed beside it");
        if (const int status = folvane::cli::parse(app, argc, argv); status >= 0) return status;
    }
    return folvane::gtk::plisset_main(argc, argv);
}
