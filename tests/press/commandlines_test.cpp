// The press command lines keep standard output for the result: when the output is a named
// file, whatever they have to say (what they read and wrote, warnings, a sheet too small,
// "No differences") goes to standard error, so that a script can pipe them or read their
// standard output without finding messages in it.
#include <sys/wait.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "support/mkpdf.h"
#include "support/oddpdf.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

TEST(PressCommandLines, StandardOutputStaysEmptyWhenTheOutputIsAFile) {
    testsupport::ScratchDir dir;
    const fs::path a = dir / "a.pdf", b = dir / "b.pdf";
    oddpdf::plain(a);
    mkpdf::write(b, {"0 0 m 200 300 l S", "50 50 100 100 re f"});
    const std::string A = "'" + a.string() + "'", B = "'" + b.string() + "'";
    struct Case {
        std::string program, args;
        int status;
        std::string says;  // a part of what standard error must hold
    };
    const std::vector<Case> cases = {
        {"pdfsig", A + " -o '{out}' -n 2 -s a4", 0, "wrote"},
        {"pdfsig", A + " -o '{out}' -n 8 -s a4 -f 100", 1, "Paper Size Error"},
        // Mirrored from page 2 to 2: the odd side is left blank, which is said.
        {"pdfblender", A + " 2 2 -m -o '{out}'", 0, "No odd pages in the selected range"},
        {"fixcol", A + " '{out}' cmyk", 0, "wrote"},
        {"pdfdiff", A + " " + B + " '{out}'", 0, "wrote"},
        {"pdfdiff", A + " " + A + " '{out}'", 0, "No differences"},
        {"plisset-cli", A + " '{out}' --overlay --mirrored --format CMYK", 0, "wrote"},
        {"plisset-cli", A + " '{out}' --repaginate 8 --sheet-size A5", 1, "Paper Size Error"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path out = dir / fmt::format("out{}.pdf", ++n), said = dir / "stdout", err = dir / "stderr";
        const std::string args = fmt::format(fmt::runtime(c.args), fmt::arg("out", out.string()));
        const std::string cmd = fmt::format("'{}/{}' {} > '{}' 2> '{}'", FOLVANE_BINARY_DIR, c.program, args,
                                            said.string(), err.string());
        const std::string what = c.program + " " + args;
        const int rc = std::system(cmd.c_str());
        EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, c.status) << what << "\n" << testsupport::readfile(err);
        EXPECT_EQ(testsupport::readfile(said), "") << what;
        EXPECT_NE(testsupport::readfile(err).find(c.says), std::string::npos) << what << "\n"
                                                                           << testsupport::readfile(err);
    }
}
