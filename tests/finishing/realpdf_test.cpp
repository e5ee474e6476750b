// Every action of plisset-cli over the real PDFs of ../shared/corpus/realpdf: files from
// bug reports and producers of every kind, many damaged or unusual on purpose. Each run
// must either write a right file (exit 0; qpdf --check finds no error; every page there;
// the first and last pages render with Poppler wherever they render in the input; colour
// outputs keep to their model by pdfpreflight) or refuse with one line naming the file.
// Crashes, hangs, changed inputs and leftovers fail the test.
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>

#include "support/oddpdf.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

std::string q(const fs::path& p) {
    std::string s = "'";
    for (char c : p.string()) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return s + "'";
}

int run(const std::string& cmd) {
    const int raw = std::system(cmd.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Pages of a file as qpdf counts them, or -1 when qpdf cannot read it.
int pagecount(const fs::path& pdf) {
    try {
        QPDF pdfdoc;
        pdfdoc.setSuppressWarnings(true);
        pdfdoc.processFile(pdf.c_str());
        return int(pdfdoc.getAllPages().size());
    } catch (const std::exception&) {
        return -1;
    }
}

// Whether Poppler renders page `page` of the file.
bool renders(const fs::path& pdf, int page, const fs::path& dir) {
    const std::string p = std::to_string(page);
    return run("pdftoppm -q -r 4 -singlefile -f " + p + " -l " + p + " " + q(pdf) + " " + q(dir / "render") +
               " >/dev/null 2>&1") == 0;
}

struct Action {
    std::string name;
    std::string args;            // {in} stands for the input itself
    std::function<int(int)> pages;  // the output's pages for an input of n pages; -1: no output
    std::string model;           // pdfpreflight's model for the colour outputs
};

int roundup(int n, int m) { return (n + m - 1) / m * m; }

// Files whose colour output still fails pdfpreflight for a known colour or image cause;
// each entry: file and action, with the cause. Everything else about these runs is still
// checked, and an entry that passes fails the test, so that the list stays true.
const std::map<std::string, std::string>& knownpreflight() {
    static const std::map<std::string, std::string> known = {
    };
    return known;
}

struct Tally {
    std::mutex m;
    int right = 0, refused = 0, wrong = 0, knownwrong = 0;
    std::vector<std::string> faults;
};

}  // namespace

TEST(RealPdfs, EveryActionWritesARightFileOrRefusesClearly) {
    REQUIRE_SHARED(corpus, "corpus/realpdf");
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(corpus))
        if (e.path().extension() == ".pdf") files.push_back(e.path());
    std::sort(files.begin(), files.end());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Under the sanitizers every run is several times slower: every tenth file.
    std::vector<fs::path> some;
    for (size_t i = 0; i < files.size() && some.size() < 30; i += std::max<size_t>(1, files.size() / 30))
        some.push_back(files[i]);
    files = some;
#endif
    ASSERT_FALSE(files.empty());

    testsupport::ScratchDir dir;
    const fs::path mark = dir / "mark.pdf";
    ASSERT_EQ(run("qpdf --empty --pages " + q(files.front()) + " 1 -- " + q(mark) + " 2>/dev/null || true"), 0);
    const std::string bin = FOLVANE_BINARY_DIR;
    for (const char* program : {"plisset-cli", "pdfpreflight", "pdfdiff-render"})
        ASSERT_TRUE(fs::exists(fs::path(bin) / program)) << "this test runs " << program << " of " << bin
                                                        << "; build it first";
    const auto same = [](int n) { return n; };
    const std::vector<Action> actions = {
        {"watermark", "--watermark " + q(mark), same, ""},
        {"overlay", "--overlay", [](int) { return 1; }, ""},
        {"cmyk", "--format CMYK", same, "cmyk"},
        {"gray", "--format Gray", same, "gray"},
        {"spot", "--format Spot --spot-color 0000FF", same, "spot"},
        // Sheets large enough for most pages, so that imposition itself is tried.
        {"2up", "--repaginate 2 --sheet-size '1000mm, 1400mm'", [](int n) { return roundup(n, 4) / 2; }, ""},
        {"4up-crops", "--repaginate 4 --crop-marks --sheet-size '1000mm, 1400mm'",
         [](int n) { return roundup(n, 8) / 4; }, ""},
        {"fit", "--format Screen --scale-to-fit --sheet-size '210mm, 297mm (A4)'", same, ""},
        // Against itself: every page pair is equal, so nothing is written.
        {"diff", "--diff {in}", [](int) { return -1; }, ""},
    };

    Tally tally;
    std::atomic<size_t> next{0};
    auto worker = [&](int id) {
        const fs::path work = dir / ("w" + std::to_string(id));
        const fs::path tmp = work / "tmp", scratch = work / "scratch";
        fs::create_directories(tmp);
        fs::create_directories(scratch);
        for (size_t i; (i = next++) < files.size();) {
            const fs::path& in = files[i];
            const std::string before = testsupport::readfile(in);
            const int n = pagecount(in);
            const bool firstrenders = renders(in, 1, scratch);
            const bool lastrenders = n > 1 && renders(in, n, scratch);
            for (const auto& a : actions) {
                const std::string what = in.filename().string() + " through " + a.name;
                const fs::path out = work / "out.pdf";
                std::string args = a.args;
                if (auto at = args.find("{in}"); at != std::string::npos) args.replace(at, 4, q(in));
                const std::string cmd = "TMPDIR=" + q(tmp) + " timeout -s KILL 120 " + bin + "/plisset-cli " + args +
                                        " " + q(in) + " " + q(out) + " >" + q(work / "stdout") + " 2>" +
                                        q(work / "stderr");
                const int status = run(cmd);
                const std::string err = oddpdf::messages(testsupport::readfile(work / "stderr"));
                std::vector<std::string> faults;
                bool knownfault = false;
                if (status == 0) {
                    const int want = n < 0 ? 0 : a.pages(n);
                    if (want < 0) {
                        if (fs::exists(out)) faults.push_back("wrote a file where none was due");
                    } else if (!fs::exists(out)) {
                        faults.push_back("exit 0 without an output");
                    } else {
                        // Errors, or a file qpdf has to repair, are ours: we write every cross-reference.
                        if (run("qpdf --check " + q(out) + " >" + q(work / "check") + " 2>&1") == 2 ||
                            testsupport::readfile(work / "check").find("file is damaged") != std::string::npos)
                            faults.push_back("qpdf --check fails");
                        const int got = pagecount(out);
                        if (got < 1 || (want > 0 && got != want))
                            faults.push_back("has " + std::to_string(got) + " pages, not " + std::to_string(want));
                        if (firstrenders && got >= 1 && !renders(out, 1, scratch))
                            faults.push_back("its first page does not render");
                        if (lastrenders && got > 1 && !renders(out, got, scratch))
                            faults.push_back("its last page does not render");
                        if (!a.model.empty()) {
                            const bool known = knownpreflight().contains(in.filename().string() + " " + a.name);
                            if (run(bin + "/pdfpreflight --expect " + a.model + " " + q(out) + " >/dev/null 2>&1") != 0) {
                                if (known)
                                    knownfault = true;
                                else
                                    faults.push_back("fails pdfpreflight --expect " + a.model);
                            } else if (known) {
                                // The list stays true: a mended file comes off it.
                                faults.push_back("passes pdfpreflight now: take it off the list of known faults");
                            }
                        }
                        if (run("qpdf --is-encrypted " + q(out)) == 0) faults.push_back("is encrypted");
                    }
                    if (!err.empty() && err.find(in.string()) == std::string::npos)
                        faults.push_back("a message that does not name the file: " + err);
                } else if (status == 1) {
                    if (fs::exists(out)) faults.push_back("refused but wrote an output");
                    // Warnings may come first; the refusal is the last line and names the file
                    // (the paper-size report adds a line with a listed sheet that would fit).
                    std::string last = err.substr(0, err.empty() ? 0 : err.size() - 1);
                    const bool papersize = last.find("Paper Size Error") != std::string::npos;
                    if (papersize) last = last.substr(0, last.rfind('\n'));
                    last = last.substr(last.rfind('\n') + 1);
                    if (err.empty() || err.back() != '\n' || last.find(in.string()) == std::string::npos)
                        faults.push_back("the refusal is not a line naming the file: " + err);
                } else {
                    faults.push_back(status == 137 || status == -1 ? "crashed or hung (status " + std::to_string(status) + ")"
                                                                   : "exit status " + std::to_string(status) + ": " + err);
                }
                if (!fs::is_empty(tmp)) {
                    faults.push_back("left a temporary file behind");
                    for (auto& e : fs::directory_iterator(tmp)) fs::remove_all(e.path());
                }
                std::error_code ec;
                fs::remove(out, ec);
                std::lock_guard lock(tally.m);
                if (!faults.empty()) {
                    ++tally.wrong;
                    for (auto& f : faults) tally.faults.push_back(what + ": " + f);
                } else if (knownfault) {
                    ++tally.knownwrong;
                } else if (status == 0) {
                    ++tally.right;
                } else {
                    ++tally.refused;
                }
            }
            if (testsupport::readfile(in) != before) {
                std::lock_guard lock(tally.m);
                ++tally.wrong;
                tally.faults.push_back(in.filename().string() + ": the input changed");
            }
        }
    };
    std::vector<std::thread> pool;
    const int workers = int(std::max(2u, std::min(8u, std::thread::hardware_concurrency())));
    for (int w = 0; w < workers; ++w) pool.emplace_back(worker, w);
    for (auto& t : pool) t.join();

    std::cout << files.size() << " files, " << actions.size() << " actions: " << tally.right << " right, "
              << tally.refused << " refused clearly, " << tally.knownwrong << " with a known colour fault, "
              << tally.wrong << " wrong" << std::endl;
    for (const auto& f : tally.faults) ADD_FAILURE() << f;
}
