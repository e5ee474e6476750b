// glimmet: shows the splash window described by the UI file named on the command line.
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "glimmet/glimmet.h"
#include "utils/cliconv.h"

// Parses the command line and hands the optional UI file to glimmet::launch, whose result becomes
// the exit status. A parse status of zero or more ends the program before that.
int main(int argc, char** argv) {
    const std::string name = folvane::cli::progname(argv, "glimmet");
    CLI::App app{"Shows the splash window described by a UI description file. Without one, it ends at once."};
    folvane::cli::conventions(app, name,
                              "0  the window was shown and closed, or there was nothing to show\n"
                              "1  the UI file could not be read or shown; the message on standard error says why\n"
                              "2  usage error: an unknown option or a bad argument");
    std::string uifile;
    auto* option = app.add_option("uifile", uifile, "UI description file holding the window w_splash");
    if (const int status = folvane::cli::parse(app, argc, argv); status >= 0) return status;
    std::optional<std::filesystem::path> path;
    // The option's count tells a file that was named from none at all: without the argument path
    // stays nullopt, which is how launch learns that there is no file.
    if (option->count() > 0) path = uifile;
    return folvane::glimmet::launch(path);
}
