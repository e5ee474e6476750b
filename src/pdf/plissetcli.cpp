/*
 * Runs the finishing chain from the command line: parses the paths and options, turns each option
 * given into an Action, and lets FinishingChain carry them from input to output.
 */
#include "pdf/plissetcli.h"

#include <iostream>

#include <CLI/CLI.hpp>

#include "pdf/finishing.h"
#include "utils/i18n.h"

namespace folvane::pdf {

int plissetcli_main(int argc, char** argv) {
    CLI::App app{"Finishes a typeset PDF without a window: the actions given run in the fixed "
                 "order watermark, overlay, format, repaginate, diff, each on the file the one "
                 "before it wrote; the last file is moved to OUTPUT.",
                 "plisset-cli"};
    std::string input, output, watermark;
    app.add_option("input", input, "Input PDF file")->required();
    app.add_option("output", output, "Output PDF file")->required();
    app.add_option("--watermark", watermark, "Draw the first page of this PDF beneath every page");
    // This macro returns from the function itself on a bad command line or --help, so nothing
    // below runs then.
    CLI11_PARSE(app, argc, argv);

    utils::setup_i18n(std::nullopt);
    FinishingChain chain([](const std::string& message) { std::cerr << "plisset-cli: " << message << std::endl; });
    // Without --watermark the list stays empty, and process is still called with it.
    std::vector<Action> actions;
    if (!watermark.empty())
        actions.push_back([&](FinishingChain& c, const fs::path& in, const fs::path& out) {
            _run_watermark(c, fs::path(watermark), in, out);
        });
    try {
        // The exit status is 0 only when process answers true; a false answer or an exception
        // gives 1.
        return chain.process(fs::path(input), fs::path(output), actions) ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "plisset-cli: " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace folvane::pdf
