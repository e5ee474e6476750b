// The settings archive that the press driver embeds reads back through getPDFconfig.
#include <gtest/gtest.h>

#include "pdf/pdfconfig.h"
#include "press/procpdf.h"
#include "support/mkpdf.h"
#include "support/testsupport.h"
#include "utils/archives.h"

using namespace folvane;
using namespace folvane::pdf;
using testsupport::ScratchDir;

TEST(PdfConfig, ReadsBackWhatTheDriverEmbedded) {
    ScratchDir dir;
    const auto in = mkpdf::write(dir / "book.pdf", {"1 0 0 rg 0 0 50 50 re f"});
    const std::string archive =
        utils::zipbytes({{"settings/ptxprint.cfg", "[config]\nname = Book\n"}, {"settings/notes.txt", "x"}});
    // Collects whatever the driver reports, so the last check covers both runs.
    std::vector<std::string> errors;
    const ErrorReporter report = [&](const std::string& text, const ErrorOptions&) { errors.push_back(text); };

    struct Case {
        bool embed;
        std::string name;
    };
    // Both runs pass the callback that fills the buffer, so inclsettings alone decides whether the
    // archive ends up in the output.
    for (const Case& c : {Case{true, "with.pdf"}, Case{false, "without.pdf"}}) {
        const auto out = dir / c.name;
        auto result = procpdf((dir / "book.tex").string(), in.string(), "Gray", report,
                              [&](std::string& buffer) { buffer = archive; }, false,
                              {.inclsettings = c.embed, .output_filepath = out.string()});
        ASSERT_TRUE(std::filesystem::exists(out)) << c.name;
        const auto config = getPDFconfig(out.string());
        if (c.embed) {
            ASSERT_TRUE(config.has_value());
            // Compared byte for byte as zip data, not entry by entry.
            EXPECT_EQ(*config, archive);
        } else {
            EXPECT_FALSE(config.has_value());
        }
    }
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(errors.empty()) << errors.front();
}
