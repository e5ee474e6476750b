// Progress and cancel through the finishing chain: every action reports its pages under
// its own name up to the total, and a cancel from the listener stops the run with nothing
// written and nothing left in the private directory. Also the warnings a run collects.
#include <gtest/gtest.h>

#include "finishing/finishing.h"
#include "pdf/pdfobj.h"
#include "support/oddpdf.h"
#include "support/testsupport.h"
#include "utils/progress.h"

using namespace folvane::pdf;
using folvane::RunCancelled;
using testsupport::ScratchDir;
namespace fs = std::filesystem;

namespace {

struct Heard {
    std::string action;
    int done, total;
};

struct ActionCase {
    const char* name;    // as the listener hears it
    Action action;
};

// The actions on a three-page file; `base` is the diff's base file.
std::vector<ActionCase> actions(const fs::path& mark, const fs::path& base) {
    return {
        {"Watermark",
         [mark](FinishingChain& c, const fs::path& in, const fs::path& out) { _run_watermark(c, mark, in, out); }},
        {"Overlay", [](FinishingChain& c, const fs::path& in, const fs::path& out) { _run_overlay(c, in, out, {}); }},
        {"Format",
         [](FinishingChain& c, const fs::path& in, const fs::path& out) {
             _run_procpdf(c, in, out, {.format = "CMYK"}, {});
         }},
        {"Format",
         [](FinishingChain& c, const fs::path& in, const fs::path& out) {
             _run_procpdf(c, in, out, {.format = "Screen", .scaletofit = true}, {});
         }},
        {"Repaginate",
         [](FinishingChain& c, const fs::path& in, const fs::path& out) {
             _run_pdfsig(c, in, out, {.pagesperside = "2"}, {});
         }},
        {"Diff",
         [base](FinishingChain& c, const fs::path& in, const fs::path& out) {
             _run_pdfdiff(c, in, out, {.base = base, .onlydiffs = false}, {});
         }},
    };
}

bool emptydir(const fs::path& dir) { return fs::is_empty(dir); }

// The input (three pages) and the files the actions read beside it; the diff's base has
// its blocks elsewhere, so that the diff writes a file.
void makefiles(const ScratchDir& dir) {
    oddpdf::plain(dir / "in.pdf", 3);
    oddpdf::plain(dir / "mark.pdf", 1);
    oddpdf::Builder base;
    for (int i = 0; i < 3; ++i) base.blockpage({}, i + 1);
    base.write(dir / "base.pdf");
}

}  // namespace

TEST(ChainProgress, EachActionReportsItsPagesUpToTheTotal) {
    ScratchDir dir;
    makefiles(dir);
    for (const auto& a : actions(dir / "mark.pdf", dir / "base.pdf")) {
        SCOPED_TRACE(a.name);
        std::vector<std::string> errors;
        FinishingChain chain([&](const std::string& m) { errors.push_back(m); });
        std::vector<Heard> heard;
        chain.setprogress([&](const std::string& action, int done, int total) {
            heard.push_back({action, done, total});
            return true;
        });
        const fs::path out = dir / "out.pdf";
        EXPECT_EQ(chain.process(dir / "in.pdf", out, {a.action}), out);
        EXPECT_TRUE(errors.empty()) << errors.front();
        ASSERT_FALSE(heard.empty());
        EXPECT_EQ(heard.front().done, 0);
        for (size_t i = 0; i < heard.size(); ++i) {
            EXPECT_EQ(heard[i].action, a.name) << "call " << i << " of " << heard.size() << ": " << heard[i].done << "/" << heard[i].total;
            EXPECT_EQ(heard[i].total, 3);
            if (i > 0) {
                EXPECT_GE(heard[i].done, heard[i - 1].done) << "went back at call " << i;
            }
        }
        EXPECT_EQ(heard.back().done, 3);
        fs::remove(out);
    }
}

TEST(ChainProgress, CancelLeavesNoOutputAndNoTemporaryFile) {
    ScratchDir dir;
    makefiles(dir);
    const std::string input = testsupport::readfile(dir / "in.pdf");
    // Cancelled as the action starts, after its first page, and as its pages are all done
    // (before it writes).
    for (const int at : {0, 1, 3}) {
        for (const auto& a : actions(dir / "mark.pdf", dir / "base.pdf")) {
            SCOPED_TRACE(std::string(a.name) + " cancelled at " + std::to_string(at));
            FinishingChain chain([](const std::string&) {});
            int calls = 0;
            chain.setprogress([&](const std::string&, int done, int) {
                ++calls;
                return done < at;
            });
            const fs::path out = dir / "out.pdf";
            // A second action after the cancelled one must not run either.
            bool ranafter = false;
            const Action after = [&](FinishingChain&, const fs::path& in, const fs::path& o) {
                ranafter = true;
                fs::copy_file(in, o);
            };
            // Run after another action, so that a file of the run already lies in the
            // private directory when the cancel comes.
            const Action before = [](FinishingChain&, const fs::path& in, const fs::path& o) { fs::copy_file(in, o); };
            EXPECT_THROW(chain.process(dir / "in.pdf", out, {before, a.action, after}), RunCancelled);
            EXPECT_GT(calls, 0);
            EXPECT_FALSE(ranafter);
            EXPECT_FALSE(fs::exists(out));
            EXPECT_TRUE(emptydir(chain.tmpdir()));
            EXPECT_EQ(testsupport::readfile(dir / "in.pdf"), input);
        }
    }
}

TEST(ChainProgress, NobodyListeningGivesActionsNoCallback) {
    FinishingChain chain([](const std::string&) {});
    EXPECT_FALSE(chain.pageprogress("Format"));
    chain.setprogress([](const std::string&, int, int) { return true; });
    EXPECT_TRUE(chain.pageprogress("Format"));
}

TEST(ChainWarnings, ARunCollectsItsWarningsNamingTheUsersFile) {
    ScratchDir dir;
    oddpdf::links(dir / "in.pdf");
    std::vector<std::string> heard;
    FinishingChain chain([](const std::string&) {});
    chain.setwarner([&](const std::string& w) { heard.push_back(w); });
    const fs::path out = dir / "out.pdf";
    ASSERT_EQ(chain.process(dir / "in.pdf", out,
                            {[](FinishingChain& c, const fs::path& in, const fs::path& o) {
                                _run_overlay(c, in, o, {});
                            }}),
              out);
    ASSERT_EQ(chain.warnings().size(), 1u);
    EXPECT_EQ(chain.warnings(), heard);
    const std::string& w = chain.warnings().front();
    EXPECT_TRUE(w.starts_with((dir / "in.pdf").string() + ": ")) << w;
    EXPECT_NE(w.find("annotations"), std::string::npos) << w;
    EXPECT_EQ(w.find(chain.tmpdir().string()), std::string::npos) << w;

    // The next run starts with none.
    fs::remove(out);
    oddpdf::plain(dir / "plain.pdf");
    ASSERT_TRUE(chain.process(dir / "plain.pdf", out,
                              {[](FinishingChain& c, const fs::path& in, const fs::path& o) {
                                  _run_overlay(c, in, o, {});
                              }}));
    EXPECT_TRUE(chain.warnings().empty());
}
