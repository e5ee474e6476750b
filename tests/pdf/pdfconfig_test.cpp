/*
 * Checks how getPDFconfig gets a settings archive out of a PDF or a zip file, and what it does
 * when there is none or it cannot be read. Most PDF cases go through withentry, which puts a
 * chosen entry under PieceInfo/folvane in the catalogue of a fresh page, and the test then reads
 * the written file back. Three outcomes are kept apart: the archive bytes, nullopt for a PDF
 * without settings, and an exception for a missing or unusable file. Each test works in its own
 * scratch directory.
 */
#include "pdf/pdfconfig.h"

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>
#include <zlib.h>

#include "errors.h"
#include "support/mkpdf.h"
#include "support/testsupport.h"
#include "utils/archives.h"

using folvane::pdf::getPDFconfig;
using testsupport::ScratchDir;
using testsupport::writefile;
namespace fs = std::filesystem;

namespace {

const std::string Settings = folvane::utils::zipbytes(
    {{"ptxprint.cfg", "[document]\nifrtl = False\n", 1700000000}, {"changes.txt", "\"a\" > \"b\"\n", 1700000000}});

// Gives the catalogue of a one-page PDF the entry `piece` (PDF syntax, with the stream
// data in place of @STREAM@ when `stream` is given) under PieceInfo/folvane.
fs::path withentry(const fs::path& path, const std::string& piece, const std::optional<std::string>& stream,
                   const std::string& filter = "") {
    // The source page needs a file of its own: QPDF reads objects from its input on demand, even
    // while the writer is filling the output.
    mkpdf::write(path.string() + ".in", {"0 0 m 10 10 l S"});
    QPDF q;
    q.processFile((path.string() + ".in").c_str());
    QPDFObjectHandle entry = QPDFObjectHandle::parse(piece);
    if (stream) {
        QPDFObjectHandle s = q.newStream(*stream);
        // This replaces the whole stream dictionary, so the data must already be in the encoded
        // form that the filter names.
        if (!filter.empty()) s.replaceDict(QPDFObjectHandle::parse("<< /Filter " + filter + " >>"));
        // The stream goes in as /Private, over any value that the piece gave for it.
        entry.replaceKey("/Private", s);
    }
    q.getRoot().replaceKey("/PieceInfo", QPDFObjectHandle::parse("<< >>"));
    q.getRoot().getKey("/PieceInfo").replaceKey("/folvane", entry);
    const std::string name = path.string();
    QPDFWriter w(q, name.c_str());
    // A stream given without a filter is compressed on writing, so the reader has to decode it to
    // get the original bytes.
    w.setStreamDataMode(qpdf_s_compress);
    w.write();
    return path;
}

}  // namespace

TEST(PdfConfig, SettingsArchiveRoundTrip) {
    ScratchDir dir;
    const auto pdf = withentry(dir / "book.pdf", "<< /LastModified (D:20260101) >>", Settings);
    const auto got = getPDFconfig(pdf.string());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Settings);
    auto zip = folvane::utils::ZipArchive::frombytes(*got, "settings");
    EXPECT_EQ(zip.read("ptxprint.cfg"), "[document]\nifrtl = False\n");
}

TEST(PdfConfig, ZipFilesAreTakenAsTheyAre) {
    ScratchDir dir;
    // The upper-case suffix must count as a zip too.
    writefile(dir / "settings.ZIP", Settings);
    EXPECT_EQ(getPDFconfig((dir / "settings.ZIP").string()), Settings);
    writefile(dir / "odd.zip", "not even a zip");
    EXPECT_EQ(getPDFconfig((dir / "odd.zip").string()), "not even a zip");
    EXPECT_THROW(getPDFconfig((dir / "absent.zip").string()), folvane::FileNotFoundError);
}

TEST(PdfConfig, PdfsWithoutSettingsGiveNothing) {
    ScratchDir dir;
    const struct {
        const char* name;
        std::string piece;
    } cases[] = {
        {"wrong-owner.pdf", "<< /LastModified (D:2026) >>"},  // an entry without Private
        {"private-string.pdf", "<< /Private (text) >>"},
    };
    // This PDF has no PieceInfo at all, while the cases below have an entry but no stream in
    // Private.
    EXPECT_EQ(getPDFconfig(mkpdf::write(dir / "plain.pdf", {"0 0 m"}).string()), std::nullopt);
    for (const auto& c : cases)
        EXPECT_EQ(getPDFconfig(withentry(dir / c.name, c.piece, std::nullopt).string()), std::nullopt) << c.name;
}

TEST(PdfConfig, BadInputIsAClearError) {
    ScratchDir dir;
    const auto damaged = withentry(dir / "damaged.pdf", "<< >>", "this is not flate data", "/FlateDecode");
    try {
        getPDFconfig(damaged.string());
        FAIL() << "a damaged settings stream was read";
    } catch (const folvane::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("damaged.pdf"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("damaged data"), std::string::npos) << e.what();
        // Flate is a known filter, so the message must blame the data and not the filter.
        EXPECT_EQ(std::string(e.what()).find("unsupported filter"), std::string::npos) << e.what();
    }
    writefile(dir / "text.pdf", "just text");
    EXPECT_THROW(getPDFconfig((dir / "text.pdf").string()), folvane::ValueError);
    EXPECT_THROW(getPDFconfig((dir / "absent.pdf").string()), folvane::FileNotFoundError);
}

// A settings stream of half a MB that inflates past 512 MB is refused as it inflates.
TEST(PdfConfig, ASettingsStreamThatInflatesTooFarIsRefused) {
    ScratchDir dir;
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 9), Z_OK);
    const std::string zeros(1 << 20, '\0');
    std::string packed;
    char buf[65536];
    // Rounds 0 to 519 each feed 1 MiB of zeros, 520 MiB in total and just over the limit; round
    // 520 feeds nothing and finishes the stream.
    for (int i = 0; i <= 520; ++i) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = i < 520 ? uInt(zeros.size()) : 0;
        int rc;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            rc = deflate(&z, i < 520 ? Z_NO_FLUSH : Z_FINISH);
            // A full buffer may mean that more output is waiting, and the last round must run on
            // to Z_STREAM_END or the stream would lack its end.
            packed.append(buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0 || (i == 520 && rc != Z_STREAM_END));
    }
    deflateEnd(&z);
    const auto pdf = withentry(dir / "bomb.pdf", "<< >>", packed, "/FlateDecode");
    try {
        getPDFconfig(pdf.string());
        FAIL() << "the stream was inflated";
    } catch (const folvane::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("bomb.pdf: it decodes to more than 512 MB"), std::string::npos) << e.what();
    }
}
