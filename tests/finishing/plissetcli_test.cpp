// plisset-cli end to end: the real program on real files.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <pugixml.hpp>

#include "finishing/plissetcli.h"
#include "pdf/pdfobj.h"
#include "press/pdfsig.h"
#include "support/oddpdf.h"
#include "support/testsupport.h"

using testsupport::ScratchDir;
namespace fs = std::filesystem;

namespace {

// The outcome of one program run: the exit status and the text it wrote to stderr.
struct Run {
    int status;
    std::string err;
};

// The shell splits `args`, so callers put single quotes around each path themselves. Stdout is
// thrown away. Stderr goes through a file in `dir`, which the next run in the same directory
// overwrites.
Run plissetcli(const std::string& args, const fs::path& dir) {
    const std::string cmd = std::string(FOLVANE_BINARY_DIR) + "/plisset-cli " + args + " 2>'" +
                            (dir / "stderr.txt").string() + "' >/dev/null";
    const int raw = std::system(cmd.c_str());
    // system() returns a wait status, not an exit code, so it has to be unpacked. A run that did
    // not exit normally gives -1, which matches no expected status.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, testsupport::readfile(dir / "stderr.txt")};
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// The colour of the first page at a point given as fractions of its width and height from
// the top left.
std::array<int, 3> pixel(const fs::path& pdf, double fx, double fy, const fs::path& dir) {
    const fs::path ppm = dir / "pixel.ppm";
    const std::string cmd = "pdftoppm -q -singlefile -f 1 -r 18 " + q(pdf) + " " + q(dir / "pixel");
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string data = testsupport::readfile(ppm);
    fs::remove(ppm);
    int w = 0, h = 0, maxval = 0, skip = 0;
    if (std::sscanf(data.c_str(), "P6 %d %d %d%n", &w, &h, &maxval, &skip) != 3) return {-1, -1, -1};
    const int x = int(fx * w), y = int(fy * h);
    const size_t at = size_t(skip) + 1 + 3 * (size_t(y) * size_t(w) + size_t(x));
    if (at + 3 > data.size()) return {-1, -1, -1};
    return {uint8_t(data[at]), uint8_t(data[at + 1]), uint8_t(data[at + 2])};
}

}  // namespace

TEST(PlissetCli, RunsTheWholeChain) {
    REQUIRE_SHARED(book, "fixtures/pdf/book-8.pdf");
    REQUIRE_SHARED(mark, "fixtures/pdf/watermark.pdf");
    ScratchDir dir;
    // The space in the output name checks that such a path survives from the command line to the
    // written file.
    auto run = plissetcli("--watermark '" + mark.string() + "' --format Gray --repaginate 4 --crop-marks '" +
                              book.string() + "' '" + (dir / "out file.pdf").string() + "'",
                          dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    auto doc = folvane::pdf::PdfDocument::open((dir / "out file.pdf").string());
    EXPECT_EQ(doc.pages().size(), 2u);
    // qpdf exits with 3 on warnings alone, so asking for 0 also rejects output that is readable
    // but damaged.
    EXPECT_EQ(std::system(("qpdf --check '" + (dir / "out file.pdf").string() + "' >/dev/null").c_str()), 0);
}

TEST(PlissetCli, ErrorsAndUsage) {
    ScratchDir dir;
    testsupport::writefile(dir / "broken.pdf", "not a pdf\n");
    // The content does not matter here: the upper-case extension alone must get the file refused.
    testsupport::writefile(dir / "in.PDF", "x");
    // Settings are checked on a readable input: an unreadable one is refused first.
    {
        QPDF q;
        q.emptyPDF();
        // The false appends the page at the end instead of putting it first.
        q.addPage(q.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 200 300] >>")), false);
        const std::string name = (dir / "good.pdf").string();
        QPDFWriter w(q, name.c_str());
        w.write();
    }
    // `message` need only occur somewhere in stderr. Status 1 goes with a refused job, 2 with a
    // command line that is itself wrong, such as an unknown format or a missing output.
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
        {"--repaginate 4 --sheet-size '210, 297' '" + (dir / "good.pdf").string() + "' out.pdf", 1,
         "Unknown or unspecified unit!"},
        {"--diff base.PDF '" + (dir / "good.pdf").string() + "' out.pdf", 1,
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

// A layout that does not fit is reported once, naming the file, with the sheet that fits.
TEST(PlissetCli, PaperSizeErrorNamesTheFileAndTheSheetThatFits) {
    ScratchDir dir;
    const fs::path in = dir / "book.pdf";
    // Eight pages, each stroking one short line.
    std::vector<std::string> pages(8, "0 0 m 10 10 l S");
    {
        QPDF q;
        q.emptyPDF();
        for (auto& c : pages) {
            // Four of these pages unscaled, two by two, take 840 by 1190 points, about 296 by 420
            // mm. That is far over A4 and fills A3 almost to the edge, so the fold-cut margin
            // pushes the answer up to B3.
            auto p = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 420 595] /Resources << >> >>");
            // A stream must be an indirect object of the document that holds it, so `q` makes it.
            p.replaceKey("/Contents", q.newStream(c));
            q.addPage(q.makeIndirectObject(p), false);
        }
        const std::string name = in.string();
        QPDFWriter w(q, name.c_str());
        w.write();
    }
    auto run = plissetcli("--repaginate 4 --fold-cut-margin 5 --sheet-size '210mm, 297mm (A4)' '" + in.string() +
                              "' '" + (dir / "out.pdf").string() + "'",
                          dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(fs::exists(dir / "out.pdf"));
    EXPECT_EQ(run.err.find("File not created"), std::string::npos) << run.err;
    // Two lines in all: the error itself, then the advice about the sheet.
    ASSERT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
    const std::string first = run.err.substr(0, run.err.find('\n'));
    EXPECT_NE(first.find("Paper Size Error"), std::string::npos) << first;
    EXPECT_NE(first.find(in.string()), std::string::npos) << first;
    EXPECT_NE(run.err.find("The smallest listed sheet that fits is \"353mm, 500mm (B3)\"."), std::string::npos)
        << run.err;
}

// Stopped by a signal, the program takes its private directory with it.
TEST(PlissetCli, SigtermRemovesThePrivateDirectory) {
    ScratchDir dir;
    const fs::path tmp = dir / "tmp", in = dir / "in.pdf";
    fs::create_directory(tmp);
    // Reading a pipe that nobody writes holds the run in its first read.
    ASSERT_EQ(mkfifo(in.c_str(), 0600), 0);
    // With exec the program replaces the shell and keeps the forked pid, so the signal and the
    // wait below reach the program and not a shell around it.
    const std::string cmd = "TMPDIR='" + tmp.string() + "' exec " + std::string(FOLVANE_BINARY_DIR) +
                            "/plisset-cli --format Gray '" + in.string() + "' '" + (dir / "out.pdf").string() +
                            "' 2>/dev/null";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        // Reached only if the shell cannot be started. _exit skips the exit handlers and buffered
        // output the child inherited from the test process.
        _exit(127);
    }
    // Polls every 20 ms for at most 4 seconds, and stops once something appears in `tmp`.
    for (int i = 0; i < 200 && fs::is_empty(tmp); ++i) usleep(20000);
    ASSERT_FALSE(fs::is_empty(tmp)) << "the program made no private directory";
    usleep(100000);  // into the read of the pipe
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // The program must end by the signal itself: cleaning up and then exiting with a code, even
    // 143, would fail here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // Looked at only after waitpid, when the program is gone and can remove nothing more.
    EXPECT_TRUE(fs::is_empty(tmp));
}

// The diff's colour options say which file's marks they colour; the earlier spellings,
// named the other way round, still work and set the same colours.
TEST(PlissetCli, DiffColourOptionsNameTheFileTheyMark) {
    ScratchDir dir;
    // The input's block is at the top left, the base's at the top right.
    oddpdf::Builder in, base;
    in.blockpage({}, 0);
    base.blockpage({}, 1);
    in.write(dir / "in.pdf");
    base.write(dir / "base.pdf");
    const std::string files = q(dir / "in.pdf") + " " + q(dir / "out.pdf");
    for (const std::string options : {"--diff-base-color 00C000 --diff-new-color C000C0",
                                       "--diff-color 00C000 --diff-old-color C000C0"}) {
        SCOPED_TRACE(options);
        auto run = plissetcli("--diff " + q(dir / "base.pdf") + " " + options + " " + files, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        const auto onlyinput = pixel(dir / "out.pdf", 0.25, 0.25, dir.path());
        const auto onlybase = pixel(dir / "out.pdf", 0.75, 0.25, dir.path());
        // Green where only the base has ink, magenta where only the input has it.
        EXPECT_TRUE(onlybase[1] > 120 && onlybase[0] < 80 && onlybase[2] < 80)
            << onlybase[0] << " " << onlybase[1] << " " << onlybase[2];
        EXPECT_TRUE(onlyinput[0] > 120 && onlyinput[2] > 120 && onlyinput[1] < 80)
            << onlyinput[0] << " " << onlyinput[1] << " " << onlyinput[2];
        fs::remove(dir / "out.pdf");
    }
    // Only the new spellings are offered.
    const std::string help = std::string(FOLVANE_BINARY_DIR) + "/plisset-cli --help >" + q(dir / "help.txt");
    ASSERT_EQ(std::system(help.c_str()), 0);
    const std::string text = testsupport::readfile(dir / "help.txt");
    EXPECT_NE(text.find("--diff-base-color"), std::string::npos);
    EXPECT_NE(text.find("--diff-new-color"), std::string::npos);
    EXPECT_EQ(text.find("--diff-color"), std::string::npos);
    EXPECT_EQ(text.find("--diff-old-color"), std::string::npos);
}

// Progress goes to standard error only when a person can watch it there: on a terminal,
// one line rewritten page by page and ended by a newline.
TEST(PlissetCli, ProgressOnATerminalOnly) {
    ScratchDir dir;
    oddpdf::plain(dir / "in.pdf", 3);
    const std::string args = "--overlay " + q(dir / "in.pdf") + " " + q(dir / "out.pdf");

    auto piped = plissetcli(args, dir.path());
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, "plisset-cli: wrote " + (dir / "out.pdf").string() + "\n");
    fs::remove(dir / "out.pdf");

    // `script` gives the program a terminal and copies what it shows; standard output is
    // sent elsewhere so that only standard error reaches the terminal.
    const std::string inner = std::string(FOLVANE_BINARY_DIR) + "/plisset-cli " + args + " >/dev/null";
    const std::string cmd = "script -qec " + q(inner) + " /dev/null >" + q(dir / "tty.txt") + " </dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string shown = testsupport::readfile(dir / "tty.txt");
    EXPECT_NE(shown.find("\rOverlay: page 1 of 3"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\rOverlay: page 3 of 3"), std::string::npos) << shown;
    // The line is ended once, before the closing line (the terminal shows a newline as \r\n).
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 2) << shown;
    EXPECT_TRUE(shown.ends_with("\nplisset-cli: wrote " + (dir / "out.pdf").string() + "\r\n")) << shown;
    EXPECT_TRUE(fs::exists(dir / "out.pdf"));
}

namespace {

// The first settings of the window, read from its UI file as GTK would show them.
class GladeDefaults {
public:
    GladeDefaults() {
        const std::string path = std::string(FOLVANE_SOURCE_RESOURCES) + "/plisset.glade";
        EXPECT_TRUE(doc_.load_file(path.c_str())) << path;
    }
    pugi::xml_node object(const std::string& id) const {
        auto node = doc_.find_node([&](pugi::xml_node n) {
            return std::string(n.name()) == "object" && id == n.attribute("id").value();
        });
        EXPECT_TRUE(node) << id;
        return node;
    }
    std::string property(const std::string& id, const std::string& name, const std::string& fallback = "") const {
        for (auto p : object(id).children("property"))
            if (name == p.attribute("name").value()) return p.text().get();
        return fallback;
    }
    bool ticked(const std::string& id) const { return property(id, "active", "False") == "True"; }
    // A spin button's value is its adjustment's.
    double spin(const std::string& id) const { return std::stod(property(property(id, "adjustment"), "value", "0")); }
    std::array<int, 3> colour(const std::string& id) const {
        std::array<int, 3> c{};
        EXPECT_EQ(std::sscanf(property(id, "rgba").c_str(), "rgb(%d,%d,%d)", &c[0], &c[1], &c[2]), 3) << id;
        return c;
    }
    // The text of a combo box's active item.
    std::string activeitem(const std::string& id) const {
        const int active = std::stoi(property(id, "active", "0"));
        int i = 0;
        for (auto item : object(id).child("items").children("item"))
            if (i++ == active) return item.text().get();
        return {};
    }

private:
    pugi::xml_document doc_;
};

folvane::pdf::CliJob parse(std::vector<std::string> args) {
    args.insert(args.begin(), "plisset-cli");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    auto parsed = folvane::pdf::parseplissetcli(int(argv.size()), argv.data());
    EXPECT_TRUE(std::holds_alternative<folvane::pdf::CliJob>(parsed));
    return std::get<folvane::pdf::CliJob>(parsed);
}

}  // namespace

// What a command line leaves alone is what the window starts with.
TEST(PlissetCli, DefaultsAreTheWindowsFirstSettings) {
    const GladeDefaults ui;
    const auto job = parse({"--overlay", "--format", ui.property("ecb_outputFormat", "active-id"), "--repaginate",
                            ui.property("ecb_pagesPerSpread", "active-id"), "--diff", "base.pdf", "in.pdf", "out.pdf"});
    ASSERT_TRUE(job.overlay && job.format && job.repaginate && job.diff);
    EXPECT_EQ(job.overlay->mirrored, ui.ticked("c_mirrored"));

    const auto spot = ui.colour("col_spotColor");
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(job.format->spotcolor[size_t(i)] * 255, spot[size_t(i)]);
    EXPECT_EQ(job.format->spottolerance, ui.spin("s_spotColorTolerance"));
    EXPECT_EQ(job.format->scaletofit, ui.ticked("c_scaleToFit"));
    // Scale to fit fits onto the sheet the window shows.
    EXPECT_EQ(job.format->sheetsize, ui.activeitem("ecb_sheetSize"));

    EXPECT_EQ(job.repaginate->sheetsize, ui.activeitem("ecb_sheetSize"));
    EXPECT_EQ(job.repaginate->sheetspersignature, ui.spin("s_sheetsPerSignature"));
    EXPECT_EQ(job.repaginate->foldcutmargin, ui.spin("s_foldCutMargin"));
    EXPECT_EQ(job.repaginate->cropmarks, ui.ticked("c_cropmarks"));
    EXPECT_EQ(job.repaginate->rtl, ui.ticked("c_RTL"));
    EXPECT_EQ(job.repaginate->foldfirst, ui.ticked("c_foldFirst"));
    EXPECT_EQ(job.repaginate->scaletofit, ui.ticked("c_scaleToFit"));

    EXPECT_EQ(job.diff->color, ui.colour("col_ndiffColor"));
    EXPECT_EQ(job.diff->oldcolor, ui.colour("col_odiffColor"));
    EXPECT_EQ(job.diff->onlydiffs, ui.ticked("c_onlyDiffs"));
    EXPECT_EQ(job.diff->limit, ui.spin("s_diffpages"));
}

// The same settings give the same pages: scaled to fit without a sheet named, the pages
// get the size of the sheet the window shows.
TEST(PlissetCli, ScaleToFitUsesTheWindowsSheet) {
    const GladeDefaults ui;
    std::string name;
    for (const auto& [label, paper] : folvane::pdf::sheetsizes())
        if (label == ui.activeitem("ecb_sheetSize")) name = paper;
    ASSERT_FALSE(name.empty());
    const auto [w, h] = folvane::pdf::get_page_size(name);
    ScratchDir dir;
    oddpdf::plain(dir / "in.pdf", 2);
    auto run = plissetcli("--format Screen --scale-to-fit " + q(dir / "in.pdf") + " " + q(dir / "out.pdf"), dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    auto doc = folvane::pdf::PdfDocument::open((dir / "out.pdf").string());
    ASSERT_EQ(doc.pages().size(), 2u);
    auto box = doc.pages()[0].getKey("/MediaBox");
    EXPECT_NEAR(box.getArrayItem(2).getNumericValue(), w, 0.5);
    EXPECT_NEAR(box.getArrayItem(3).getNumericValue(), h, 0.5);
}

// Paper names and format ids in any case mean the window's sheet texts and the press
// driver's ids; --repaginate 1 alone would do nothing, so it is a usage error.
TEST(PlissetCli, NamesInAnyCase) {
    struct Case {
        std::vector<std::string> args;
        std::string format, sheet;
    };
    const Case cases[] = {
        {{"--format", "cmyk", "--sheet-size", "a4", "--scale-to-fit"}, "CMYK", "210mm, 297mm (A4)"},
        {{"--format", "TRANSPARENCY", "--sheet-size", "A3"}, "Transparency", "297mm, 420mm (A3)"},
        {{"--format", "grey", "--sheet-size", "Letter"}, "Gray", "8.5in, 11in (Letter)"},
        {{"--format", "Spot", "--sheet-size", "a5"}, "Spot", "148mm, 210mm (A5)"},
        {{"--format", "digital", "--sheet-size", "200mm, 300mm"}, "Digital", "200mm, 300mm"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"in.pdf", "out.pdf"});
        const auto job = parse(args);
        ASSERT_TRUE(job.format);
        EXPECT_EQ(job.format->format, c.format);
        EXPECT_EQ(job.format->sheetsize, c.sheet);
    }
    ScratchDir dir;
    oddpdf::plain(dir / "in.pdf", 2);
    auto one = plissetcli("--repaginate 1 " + q(dir / "in.pdf") + " " + q(dir / "out.pdf"), dir.path());
    EXPECT_EQ(one.status, 2);
    EXPECT_NE(one.err.find("--scale-to-fit"), std::string::npos) << one.err;
    // The name and the sheet text impose onto the same sheets.
    std::vector<std::string> boxes;
    for (const std::string sheet : {"A4", "'210mm, 297mm (A4)'"}) {
        auto r = plissetcli("--repaginate 2 --sheet-size " + sheet + " " + q(dir / "in.pdf") + " " + q(dir / "out.pdf"),
                            dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        boxes.push_back(folvane::pdf::PdfDocument::open((dir / "out.pdf").string()).pages()[0].getKey("/MediaBox").unparse());
        fs::remove(dir / "out.pdf");
    }
    EXPECT_EQ(boxes[0], boxes[1]);
}

// The window's checks come before any work: a missing comparison file is refused before
// the format action has run, and an encrypted input opens with --password.
TEST(PlissetCli, ChecksBeforeWorkAndAPassword) {
    ScratchDir dir;
    {
        QPDF q;
        q.emptyPDF();
        q.addPage(q.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 200 300] >>")), false);
        const std::string name = (dir / "plain.pdf").string();
        QPDFWriter w(q, name.c_str());
        w.write();
    }
    ASSERT_EQ(std::system(("qpdf --encrypt secret owner 256 -- " + q(dir / "plain.pdf") + " " + q(dir / "locked.pdf"))
                              .c_str()),
              0);
    auto run = plissetcli("--format Gray --diff " + q(dir / "absent.pdf") + " " + q(dir / "plain.pdf") + " " +
                              q(dir / "out.pdf"),
                          dir.path());
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("absent.pdf"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Gray"), std::string::npos) << run.err;  // nothing ran
    EXPECT_FALSE(fs::exists(dir / "out.pdf"));

    run = plissetcli("--format Gray " + q(dir / "locked.pdf") + " " + q(dir / "out.pdf"), dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("locked.pdf"), std::string::npos) << run.err;
    run = plissetcli("--format Gray --password secret " + q(dir / "locked.pdf") + " " + q(dir / "out.pdf"), dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    QPDF out;
    out.processFile((dir / "out.pdf").string().c_str());
    EXPECT_FALSE(out.isEncrypted());
}
