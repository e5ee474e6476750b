// plisset-cli end to end: the real program on real files.
#include <gtest/gtest.h>

#include "pdf/pdfobj.h"
#include "support/testsupport.h"

using testsupport::ScratchDir;
namespace fs = std::filesystem;

namespace {

struct Run {
    int status;
    std::string err;
};

Run plissetcli(const std::string& args, const fs::path& dir) {
    const std::string cmd = std::string(FOLVANE_BINARY_DIR) + "/plisset-cli " + args + " 2>'" +
                            (dir / "stderr.txt").string() + "' >/dev/null";
    const int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, testsupport::readfile(dir / "stderr.txt")};
}

}  // namespace

TEST(PlissetCli, RunsTheWholeChain) {
    REQUIRE_SHARED(book, "fixtures/pdf/book-8.pdf");
    REQUIRE_SHARED(mark, "fixtures/pdf/watermark.pdf");
    ScratchDir dir;
    auto run = plissetcli("--watermark '" + mark.string() + "' --format Gray --repaginate 4 --crop-marks '" +
                              book.string() + "' '" + (dir / "out file.pdf").string() + "'",
                          dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    auto doc = folvane::pdf::PdfDocument::open((dir / "out file.pdf").string());
    EXPECT_EQ(doc.pages().size(), 2u);
    EXPECT_EQ(std::system(("qpdf --check '" + (dir / "out file.pdf").string() + "' >/dev/null").c_str()), 0);
}

TEST(PlissetCli, ErrorsAndUsage) {
    ScratchDir dir;
    testsupport::writefile(dir / "broken.pdf", "not a pdf\n");
    testsupport::writefile(dir / "in.PDF", "x");
    struct Case {
        std::string args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"'" + (dir / "broken.pdf").string() + "' out.pdf", 1,
         "There is nothing to do! Select at least one action before clicking Process."},
        {"--overlay '" + (dir / "in.PDF").string() + "' out.pdf", 1,
         "You must select an input file with a .pdf extension."},
        {"--overlay '" + (dir / "broken.pdf").string() + "' '" + (dir / "out.pdf").string() + "'", 1, "broken.pdf"},
        {"--repaginate 4 --sheet-size '210, 297' '" + (dir / "broken.pdf").string() + "' out.pdf", 1,
         "Unknown or unspecified unit!"},
        {"--diff base.PDF '" + (dir / "broken.pdf").string() + "' out.pdf", 1,
         "You must select a file with .pdf extension for computing the diff."},
        {"--format Purple in.pdf out.pdf", 2, "Purple"},
        {"only-one-argument.pdf", 2, "output"},
    };
    for (const auto& c : cases) {
        auto run = plissetcli(c.args, dir.path());
        EXPECT_EQ(run.status, c.status) << c.args << "\n" << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.args << "\n" << run.err;
        EXPECT_FALSE(fs::exists(dir / "out.pdf"));
    }
}
