// The document: reading by type, the book and version fields, writing by type through a
// temporary file, and the invalid UTF-8 message.
#include <filesystem>

#include <gtest/gtest.h>

#include "errors.h"
#include "support/testsupport.h"
#include "tarnel/usx.h"
#include "tarnel/usxmodel.h"

using namespace tarnel;
using testsupport::ScratchDir;
namespace fs = std::filesystem;

namespace {
const std::string kBook = "\\id GEN x\n\\c 1\n\\p \\v 1 In the beginning.\n";
}

TEST(UsxDocument, ReadsAndWritesByType) {
    ScratchDir d;
    testsupport::writefile(d / "A.SFM", kBook);
    // The same valid USFM under a type that is not supported: the refusal below must come from the
    // extension, not the content. A.SFM shows that upper case is accepted.
    testsupport::writefile(d / "a.docx", kBook);
    auto doc = readFile((d / "A.SFM").string());
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->book(), "GEN");
    EXPECT_FALSE(readFile((d / "a.docx").string()));
    for (const char* name : {"out.sfm", "out.txt", "out.usfm"}) {
        ASSERT_TRUE(doc->saveAs((d / name).string()));
        EXPECT_NE(testsupport::readfile(d / name).find("\\v 1 In the beginning."), std::string::npos) << name;
    }
    ASSERT_TRUE(doc->saveAs((d / "out.json").string()));
    ASSERT_TRUE(doc->saveAs((d / "out.usx").string()));
    // An unsupported type is answered with false, whereas a path that can't be written throws, as
    // the last line of the test shows.
    EXPECT_FALSE(doc->saveAs((d / "out.pdf").string()));
    auto fromj = readFile((d / "out.json").string());
    auto fromx = readFile((d / "out.usx").string());
    ASSERT_TRUE(fromj && fromx);
    EXPECT_TRUE(etCmp(fromj->getroot(), fromx->getroot(), false));
    // Nothing but the outputs is left in the folder: no temporary files.
    int files = 0;
    for (auto& e : fs::directory_iterator(d.path())) files += e.is_regular_file();
    // Two inputs, three USFM outputs, out.json and out.usx make seven; the refused out.pdf must
    // not leave a file either.
    EXPECT_EQ(files, 7);
    EXPECT_THROW(readFile((d / "missing.usfm").string()), folvane::FileNotFoundError);
    EXPECT_THROW(doc->saveAs((d / "no/such/dir/x.usx").string()), folvane::Error);
}

TEST(UsxDocument, FieldsAndCopies) {
    USX doc = fromUsfm(kBook + "\n");  // data with a line feed is the text itself
    doc.setversion(Version{3, 1});
    EXPECT_EQ(doc.getroot()->get("version", ""), "3.1");
    EXPECT_EQ(doc.version(), (Version{3, 1}));
    doc.setbook("EXO");
    EXPECT_EQ(doc.book(), "EXO");
    // The copy has its own tree, so changing its book leaves the original at EXO.
    USX c = doc.copy();
    c.setbook("LEV");
    EXPECT_EQ(doc.book(), "EXO");
    // Without a line feed the argument is taken as a file name, and a missing file throws. Broken
    // XML on the next line gives an empty result instead.
    EXPECT_THROW(fromUsfm("nofile.usfm"), folvane::FileNotFoundError);
    EXPECT_FALSE(fromUsxText("<usx><para>"));
    EXPECT_EQ(doc.addorncv().bridges.size(), 0u);
}

TEST(UsxDocument, InvalidUtf8IsReplacedAndReportedFirst) {
    ScratchDir d;
    testsupport::writefile(d / "bad.usfm", "\\id GEN\n\\c 1\n\\p \\v 1 a\xFF b\n");
    auto doc = readFile((d / "bad.usfm").string());
    ASSERT_TRUE(doc && doc->errors && !doc->errors->empty());
    // rfind with start 0 is a "starts with" test.
    EXPECT_EQ((*doc->errors)[0].message.rfind("In file " + (d / "bad.usfm").string() + ": ", 0), 0u);
    // The bytes EF BF BD are U+FFFD, the replacement character: one bad byte becomes one such
    // character and the text around it is kept.
    EXPECT_NE(doc->outUsfm().find("a\xEF\xBF\xBD b"), std::string::npos);
}
