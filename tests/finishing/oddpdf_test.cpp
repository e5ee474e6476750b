// Every action of plisset-cli on a table of odd and hostile PDFs. Each run either writes a
// right file (exit 0, qpdf --check clean, the right page count, and, for files a viewer
// shows like the plain reference, the same picture as the plain file gives) or fails with
// one line naming the file; the input is never touched and nothing is left behind.
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/oddpdf.h"
#include "support/testsupport.h"

using testsupport::ScratchDir;
namespace fs = std::filesystem;

namespace {

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

struct Run {
    int status;
    std::string out, err;  // err without the closing line (see oddpdf::messages)
    std::string said;      // all of standard output and standard error
};

// Runs plisset-cli with its temporary directory under `tmp`.
Run plissetcli(const std::string& args, const fs::path& dir, const fs::path& tmp) {
    const std::string cmd = "TMPDIR=" + q(tmp) + " " + std::string(FOLVANE_BINARY_DIR) + "/plisset-cli " + args +
                            " >" + q(dir / "stdout.txt") + " 2>" + q(dir / "stderr.txt");
    const int raw = std::system(cmd.c_str());
    const std::string err = testsupport::readfile(dir / "stderr.txt");
    Run r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, testsupport::readfile(dir / "stdout.txt"), oddpdf::messages(err),
          {}};
    r.said = r.out + err;
    fs::remove(dir / "stdout.txt");
    fs::remove(dir / "stderr.txt");
    return r;
}

// A grey picture of a rendered page.
struct Picture {
    int w = 0, h = 0;
    std::vector<unsigned char> px;
};

// Every page of a PDF rendered at 9 dpi in grey.
std::vector<Picture> render(const fs::path& pdf, const fs::path& dir) {
    const fs::path prefix = dir / "render";
    const std::string cmd = "pdftoppm -q -cropbox -r 9 -gray " + q(pdf) + " " + q(prefix);
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<std::pair<std::string, fs::path>> files;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("render-")) files.emplace_back(e.path().filename().string(), e.path());
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) {
        return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
    });
    std::vector<Picture> pictures;
    for (auto& [name, path] : files) {
        std::ifstream in(path, std::ios::binary);
        std::string magic;
        Picture p;
        int maxval;
        in >> magic >> p.w >> p.h >> maxval;
        in.get();
        p.px.resize(size_t(p.w) * size_t(p.h));
        in.read(reinterpret_cast<char*>(p.px.data()), std::streamsize(p.px.size()));
        pictures.push_back(std::move(p));
        in.close();
        fs::remove(path);
    }
    return pictures;
}

std::string fmt_size(const Picture& p) { return std::to_string(p.w) + "x" + std::to_string(p.h); }

// The same picture, give or take anti-aliasing along edges.
bool samepicture(const Picture& a, const Picture& b, std::string& why) {
    if (std::abs(a.w - b.w) > 1 || std::abs(a.h - b.h) > 1) {
        why = fmt_size(a) + " against " + fmt_size(b);
        return false;
    }
    const int w = std::min(a.w, b.w), h = std::min(a.h, b.h);
    int bad = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (std::abs(int(a.px[size_t(y * a.w + x)]) - int(b.px[size_t(y * b.w + x)])) > 100) ++bad;
    if (bad * 50 > w * h) {
        why = std::to_string(bad) + " of " + std::to_string(w * h) + " pixels differ";
        return false;
    }
    return true;
}

// What is in a directory: name -> bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) files[e.path().filename().string()] = testsupport::readfile(e.path());
    return files;
}

struct ActionCase {
    const char* name;
    std::string args;
};

struct OddCase {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool likeplain;   // a viewer shows it exactly like the plain file
    bool mustfail;    // every action must refuse it
    std::set<std::string> only = {};  // with likeplain: the actions whose output looks like plain's; empty: all
    std::set<std::string> refuse = {};  // actions that must refuse it
};

std::vector<OddCase> oddcases() {
    std::vector<OddCase> cases;
    for (const auto& f : oddpdf::viewedlikeplain()) {
        auto form = f.form;
        cases.push_back({f.name, [form](const fs::path& p) { oddpdf::formed(p, form); }, true, false});
    }
    // Poppler does not apply UserUnit, so the picture is only checked by the other tests.
    cases.push_back({"userunit", oddpdf::userunit, false, false});
    cases.push_back({"splitcontents", oddpdf::splitcontents, true, false});
    for (size_t i = 0; i < oddpdf::unbalancedtails().size(); ++i) {
        const std::string tail = oddpdf::unbalancedtails()[i];
        cases.push_back({"unbalanced" + std::to_string(i), [tail](const fs::path& p) { oddpdf::unbalanced(p, tail); },
                         true, false});
    }
    // The note of this file shows as an icon, so it is checked by the imposition tests.
    cases.push_back({"links", oddpdf::links, false, false});
    cases.push_back({"lyingcount", oddpdf::lyingcount, true, false});
    cases.push_back({"nullkid", oddpdf::nullkid, true, false});
    cases.push_back({"cyclickids", oddpdf::cyclickids, false, false});
    cases.push_back({"bomb", [](const fs::path& p) { oddpdf::bomb(p, size_t(64) << 20); }, false, false});
    cases.push_back({"splitbomb", [](const fs::path& p) { oddpdf::bomb(p, size_t(64) << 20, true); }, false, false});
    cases.push_back({"zeropages", oddpdf::zeropages, false, true});
    cases.push_back({"badbox", oddpdf::badbox, false, false});
    cases.push_back({"hashnames", oddpdf::hashnames, true, false});
    cases.push_back({"encrypted", [](const fs::path& p) { oddpdf::encrypted(p); }, true, false});
    cases.push_back({"hugerotate", oddpdf::hugerotate, true, false});
    cases.push_back({"undecodable", oddpdf::undecodable, false, false});
    // Placed by its trimmed page, a page with bleed goes onto sheets and stacks like plain.
    cases.push_back({"trimmed", oddpdf::trimmed, true, false, {"overlay", "overlay-mirrored", "2up", "4up-crops"}});
    // No sheet of the table holds such a page in its cell.
    cases.push_back({"hugepages", oddpdf::hugepages, false, false, {}, {"2up", "4up-crops"}});
    cases.push_back({"truncated", oddpdf::truncated, false, false});
    return cases;
}

}  // namespace

TEST(OddPdfs, EveryActionWritesTheRightFileOrNamesTheFault) {
    ScratchDir dir;
    const fs::path work = dir / "work", tmp = dir / "tmp", pics = dir / "pics", refs = dir / "refs";
    for (auto& d : {work, tmp, pics, refs}) fs::create_directory(d);
    const fs::path mark = dir / "mark.pdf", base = dir / "base.pdf";
    oddpdf::plain(mark, 1);
    oddpdf::plain(base);

    const std::vector<ActionCase> actions = {
        {"watermark", "--watermark " + q(mark)},
        {"overlay", "--overlay"},
        {"overlay-mirrored", "--overlay --mirrored"},
        {"screen", "--format Screen"},
        {"screen-fit", "--format Screen --scale-to-fit --sheet-size '210mm, 297mm (A4)'"},
        {"cmyk", "--format CMYK"},
        {"2up", "--repaginate 2"},
        {"4up-crops", "--repaginate 4 --crop-marks --sheet-size '210mm, 297mm (A4)'"},
        {"fit", "--repaginate 1 --scale-to-fit --sheet-size '210mm, 297mm (A4)'"},
        {"diff", "--diff " + q(base)},
    };

    // The plain file through every action gives the reference pictures.
    const fs::path plain = refs / "plain.pdf";
    oddpdf::plain(plain);
    std::map<std::string, std::vector<Picture>> expected;
    std::map<std::string, bool> wrote;
    for (const auto& a : actions) {
        const fs::path out = refs / (std::string(a.name) + ".pdf");
        auto run = plissetcli(a.args + " " + q(plain) + " " + q(out), refs, tmp);
        ASSERT_EQ(run.status, 0) << a.name << ": " << run.err;
        wrote[a.name] = fs::exists(out);
        if (wrote[a.name]) expected[a.name] = render(out, pics);
    }

    for (const auto& c : oddcases()) {
        const fs::path in = work / (c.name + ".pdf");
        c.make(in);
        // Content we pass through as it is may fail the check as it did in the input.
        const bool inputchecks = std::system(("qpdf --check " + q(in) + " >/dev/null 2>&1").c_str()) == 0;
        for (const auto& a : actions) {
            SCOPED_TRACE(c.name + " through " + a.name);
            const auto before = snapshot(work);
            const fs::path out = dir / "out.pdf";
            auto run = plissetcli(a.args + " " + q(in) + " " + q(out), dir.path(), tmp);
            EXPECT_EQ(snapshot(work), before) << "the input's folder changed";
            EXPECT_TRUE(fs::is_empty(tmp)) << "a temporary file was left behind";
            if (c.mustfail || c.refuse.contains(a.name)) {
                EXPECT_EQ(run.status, 1) << run.err;
            }
            if (run.status == 0) {
                EXPECT_TRUE(run.err.empty() || run.err.find(in.string()) != std::string::npos) << run.err;
                if (fs::exists(out)) {
                    if (inputchecks) {
                        EXPECT_EQ(std::system(("qpdf --check " + q(out) + " >/dev/null 2>&1").c_str()), 0);
                    }
                    // Printers refuse encrypted files: no output is ever encrypted.
                    EXPECT_NE(WEXITSTATUS(std::system(("qpdf --is-encrypted " + q(out)).c_str())), 0);
                    if (c.likeplain && (c.only.empty() || c.only.contains(a.name))) {
                        ASSERT_TRUE(wrote[a.name]) << "wrote a file where the plain one gave none";
                        const auto got = render(out, pics);
                        const auto& want = expected[a.name];
                        ASSERT_EQ(got.size(), want.size());
                        for (size_t i = 0; i < got.size(); ++i) {
                            std::string why;
                            EXPECT_TRUE(samepicture(got[i], want[i], why)) << "page " << i + 1 << ": " << why;
                        }
                    }
                } else {
                    EXPECT_NE(run.said.find("No differences"), std::string::npos) << run.said;
                    if (c.likeplain) {
                        EXPECT_FALSE(wrote[a.name]);
                    }
                }
            } else {
                EXPECT_EQ(run.status, 1) << run.err;
                EXPECT_FALSE(fs::exists(out));
                EXPECT_NE(run.err.find(in.string()), std::string::npos) << run.err;
                EXPECT_EQ(run.err.find(in.string()), run.err.rfind(in.string())) << "named twice: " << run.err;
                // The paper-size report adds a line with the listed sheet that would fit.
                const bool papersize = run.err.find("Paper Size Error") != std::string::npos;
                EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), papersize ? 2 : 1) << run.err;
            }
            fs::remove(out);
        }
    }
}
