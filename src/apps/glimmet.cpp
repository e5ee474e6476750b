// glimmet: shows the splash window described by the UI file named on the command line.
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "glimmet/glimmet.h"

int main(int argc, char** argv) {
    CLI::App app{"Shows the splash window described by a UI description file."};
    std::string uifile;
    auto* option = app.add_option("uifile", uifile, "UI description file holding the window w_splash");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help exits 0; every usage error exits 2.
        return app.exit(e) == 0 ? 0 : 2;
    }
    std::optional<std::filesystem::path> path;
    if (option->count() > 0) path = uifile;
    return folvane::glimmet::launch(path);
}
