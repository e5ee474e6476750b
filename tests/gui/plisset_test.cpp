// Drives the real finishing window under Xvfb: widgets are set through the helper
// layer, buttons are pressed, and modal dialogs are answered from a timer.
#include "gui/plisset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <tuple>

#include <cairo.h>
#include <poppler.h>

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>

#include "gui/gtkutils.h"
#include "pdf/pdfobj.h"
#include "support/testsupport.h"

using namespace folvane;
using testsupport::ScratchDir;
namespace fs = std::filesystem;

namespace {

// The static's initialiser runs gtk_init on the first call and later calls return at once, so each
// test's SetUp can call it. GTK is handed an empty argument list, which keeps the test program's
// own options away from it. Without a display gtk_init ends the process.
void initgtk() {
    static bool done = [] {
        int argc = 0;
        gtk_init(&argc, nullptr);
        return true;
    }();
    (void)done;
}

// Answers every modal dialog that appears while it lives: message dialogs are
// recorded and closed with OK; a file chooser gets `savename` and is accepted.
class DialogAnswerer {
public:
    // Grows in step with titles and summaries, one entry per recorded dialog, so the same index in
    // the three vectors describes the same dialog. This one holds the secondary text, the detail
    // under the summary.
    std::vector<std::string> messages;
    std::vector<std::string> titles, summaries;  // each dialog's title and primary text
    // While this is empty, tick leaves file choosers unanswered, so set it before pressing a
    // button that opens one.
    fs::path savename;

    // The timer is a main loop source, so it also fires inside the nested loop a modal dialog
    // runs, while the press that opened the dialog has not returned yet. It keeps a raw pointer to
    // this object, which therefore has to stay where it was built.
    DialogAnswerer() { id_ = g_timeout_add(30, &DialogAnswerer::tick, this); }
    // Without this the timer would go on calling tick with a pointer to a dead object. The id is
    // still valid here because tick never asks for its own removal.
    ~DialogAnswerer() { g_source_remove(id_); }

private:
    static gboolean tick(gpointer self) {
        auto* me = static_cast<DialogAnswerer*>(self);
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l; l = l->next) {
            GtkWidget* w = GTK_WIDGET(l->data);
            // A dialog that was answered can remain in the toplevel list while hidden. Skipping
            // hidden windows keeps it from being recorded a second time at the next tick.
            if (!gtk_widget_get_visible(w)) continue;
            GtkWindow* parent = GTK_IS_WINDOW(w) ? gtk_window_get_transient_for(GTK_WINDOW(w)) : nullptr;
            // This has to be tested before the plain message dialog branch, which would match as
            // well: there the question would be counted in messages and get OK, while the chooser
            // takes ACCEPT for a yes.
            if (GTK_IS_MESSAGE_DIALOG(w) && parent && GTK_IS_FILE_CHOOSER_DIALOG(parent)) {
                // The chooser's "Replace?" question: the user says yes.
                gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
            } else if (GTK_IS_MESSAGE_DIALOG(w)) {
                gchar* secondary = nullptr;
                gchar* primary = nullptr;
                // g_object_get hands out copies of string properties, which are freed below once
                // they are stored. A text the dialog does not have comes back as null and is
                // recorded as an empty string, so the three vectors keep the same length.
                g_object_get(w, "secondary-text", &secondary, "text", &primary, nullptr);
                me->messages.push_back(secondary ? secondary : "");
                me->summaries.push_back(primary ? primary : "");
                const char* title = gtk_window_get_title(GTK_WINDOW(w));
                me->titles.push_back(title ? title : "");
                g_free(secondary);
                g_free(primary);
                gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
            } else if (GTK_IS_FILE_CHOOSER_DIALOG(w) && !me->savename.empty()) {
                // Folder and name are given separately because a save chooser may name a file that
                // does not exist yet. For "dir/result.pdf" the folder becomes "dir" and the name
                // "result.pdf".
                gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(w), me->savename.parent_path().c_str());
                gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(w), me->savename.filename().c_str());
                gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
            }
        }
        // The caller owns the list cells but not the windows in them, so the cells are freed and
        // the windows are left alone.
        g_list_free(tops);
        // Staying in the loop lets one answerer deal with several dialogs in a row, such as a
        // chooser followed by the warning about the name chosen in it.
        return G_SOURCE_CONTINUE;
    }
    guint id_ = 0;
};

// Handles what is ready now and returns without blocking. It does not wait for a timer that is not
// due or for work on another thread; waitforrun is there for that.
void pump() {
    while (gtk_events_pending()) gtk_main_iteration();
}

// Gives each test a fresh window and a state folder of its own. With runloop off the test turns
// the main loop itself: choose and set fill in the widgets, process presses the button and waits,
// and the test then looks at files, labels and recorded dialogs. A run's result goes to opened
// instead of to a viewer, unless a test builds its own Finisher without that opener.
class Window : public ::testing::Test {
protected:
    void SetUp() override {
        initgtk();
        // What the window remembers stays with each test.
        ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
        // Built after XDG_STATE_HOME is set, because a new window restores its settings from the
        // state file below that folder; in the other order it would pick up the settings of
        // whoever runs the tests.
        finisher = std::make_unique<gtk::Finisher>(gtk::FinisherOptions{
            .runloop = false, .opener = [this](const fs::path& p) { opened.push_back(p); }});
        pump();
    }
    // The window goes first and the loop is drained afterwards, so that events left over from it
    // are handled before the next test opens its own.
    void TearDown() override {
        finisher.reset();
        pump();
    }

    GtkWidget* w(const char* id) { return finisher->widget(id); }
    // Callers pass a bool for a check box and a std::string for a combo box. The spin button
    // s_diffpages is set both with the text "3" and with the number 3.
    void set(const char* id, const gtk::WidgetValue& v) { gtk::setWidgetVal(id, w(id), v); }
    // Setting the file name from code does not emit "file-set", so the signal is sent by hand;
    // otherwise the window would not react to the new file. A failed ASSERT leaves this helper but
    // not the test that called it.
    void choose(const char* id, const fs::path& file) {
        ASSERT_TRUE(gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(w(id)), file.c_str()));
        // As when the user picks the file.
        g_signal_emit_by_name(w(id), "file-set");
        pump();
    }
    // The click handler runs inside gtk_button_clicked, and pump then deals with the events it
    // queued. A run it started may still be going when this returns.
    void press(const char* id) {
        gtk_button_clicked(GTK_BUTTON(w(id)));
        pump();
    }
    // Presses Process and lets the window work until the run has ended.
    void process() {
        press("btn_process");
        // If the press started no run, the wait loop is left at once, so process also serves the
        // tests in which the run is refused.
        waitforrun();
    }
    // The blocking iteration sleeps until some source is ready, so waiting costs no processor
    // time. The limit is 300 seconds in microseconds, and it is looked at between iterations. A
    // run past the limit fails the check here, but the calling test goes on, as ASSERT returns
    // only from this function.
    void waitforrun() {
        const gint64 end = g_get_monotonic_time() + 300 * G_USEC_PER_SEC;
        while (finisher->running() && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
        ASSERT_FALSE(finisher->running()) << "the run did not end";
        pump();
    }

    ScratchDir state;
    // Several tests reset this and build another window. Widget pointers fetched from w() before
    // that belong to the old window and must be fetched again.
    std::unique_ptr<gtk::Finisher> finisher;
    // Filled by the opener from SetUp, in the order the runs finished. It stays empty when a run
    // wrote nothing, which is how the failure and cancel tests check that no viewer would have
    // been started.
    std::vector<fs::path> opened;
};

void copyfixture(const fs::path& from, const fs::path& to) { fs::copy_file(from, to); }

// A one-page PDF drawing a square; with `link`, the page carries a link annotation.
void makepdf(const fs::path& path, bool link = false) {
    QPDF q;
    q.emptyPDF();
    // The page has to be an indirect object, because /Kids must refer to it and its /Parent must
    // refer back to the page tree.
    auto page = q.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Page /MediaBox [0 0 200 200] /Resources << >> >>"));
    // Sets blue as the fill colour and fills a square from (10, 10) to (60, 60) on the 200 by 200
    // point page.
    page.replaceKey("/Contents", q.newStream("0 0 1 rg 10 10 50 50 re f\n"));
    // emptyPDF starts with a page tree that has no pages, so the page is linked in by hand: one
    // entry in /Kids, a /Count of 1, and /Parent pointing back. The three have to agree for the
    // file to be valid.
    q.getRoot().getKey("/Pages").replaceKey("/Kids", QPDFObjectHandle::newArray({page}));
    q.getRoot().getKey("/Pages").replaceKey("/Count", QPDFObjectHandle::newInteger(1));
    page.replaceKey("/Parent", q.getRoot().getKey("/Pages"));
    // The zero border makes the link invisible, so the page looks the same with and without it.
    // Tests use it to provoke the warning about dropped annotations.
    if (link)
        page.replaceKey("/Annots", QPDFObjectHandle::parse("[<< /Type /Annot /Subtype /Link /Rect [0 0 20 20] "
                                                            "/Border [0 0 0] >>]"));
    pdf::PdfWriter(path.string(), {.trailer = q.getTrailer()}).write();
}

}  // namespace

// A new window has no output file yet, so Process is grey. The list then checks that the widget
// ids the tests rely on exist, which reports a renamed widget by its id instead of as a null
// pointer passed to GTK in another test.
TEST_F(Window, ProcessNeedsAnOutputFirst) {
    EXPECT_FALSE(gtk_widget_get_sensitive(w("btn_process")));
    for (const char* id : {"plisset", "fp_input", "c_watermark", "c_overlay", "c_format", "c_repaginate",
                           "c_diff", "fp_watermark", "c_mirrored", "ecb_outputFormat", "col_spotColor",
                           "s_spotColorTolerance", "c_scaleToFit", "ecb_pagesPerSpread", "ecb_sheetSize",
                           "s_sheetsPerSignature", "s_foldCutMargin", "c_cropmarks", "c_RTL", "c_foldFirst",
                           "fp_compare", "col_ndiffColor", "col_odiffColor", "c_onlyDiffs", "s_diffpages"})
        EXPECT_NE(w(id), nullptr) << id;
}

TEST_F(Window, OutputChooserEnablesProcessAndWarnsWithoutPdfName) {
    ScratchDir dir;
    {
        // The answerer has to exist before the press, because the chooser is modal and is answered
        // from the timer. Each half has its own, so the second count starts from zero.
        DialogAnswerer answer;
        answer.savename = dir / "result.pdf";
        press("btn_selectOutput");
        EXPECT_TRUE(answer.messages.empty());
    }
    EXPECT_EQ(finisher->outputpath(), dir / "result.pdf");
    EXPECT_TRUE(gtk_widget_get_sensitive(w("btn_process")));
    {
        DialogAnswerer answer;
        answer.savename = dir / "result.txt";
        press("btn_selectOutput");
        ASSERT_EQ(answer.messages.size(), 1u);
        EXPECT_NE(answer.messages[0].find(".pdf"), std::string::npos);
    }
    // The name without .pdf is warned about but still taken, unlike the input file itself, which
    // the chooser refuses in DestinationFaultsAreShownBeforeAnythingRuns.
    EXPECT_EQ(finisher->outputpath(), dir / "result.txt");
    EXPECT_TRUE(gtk_widget_get_sensitive(w("btn_process")));
}

// Walks through the checks made before a run, one message per case: input missing, input
// extension, no action ticked, watermark missing, watermark extension. The extension check minds
// case, so "upper.PDF" is refused although it is a sound PDF.
TEST_F(Window, ErrorTextsOfAProcessRun) {
    ScratchDir dir;
    makepdf(dir / "in.pdf");
    makepdf(dir / "upper.PDF");
    makepdf(dir / "mark.PDF");
    struct Case {
        // An empty optional means the chooser is left without a file.
        std::optional<fs::path> input;
        bool watermark;
        std::optional<fs::path> mark;
        std::string message;
    };
    const Case cases[] = {
        {std::nullopt, true, dir / "in.pdf", "You need to select an input file!"},
        {dir / "upper.PDF", true, dir / "in.pdf", "You must select an input file with a .pdf extension."},
        {dir / "in.pdf", false, std::nullopt,
         "There is nothing to do! Select at least one action before clicking Process."},
        {dir / "in.pdf", true, std::nullopt, "You need to select a file for the watermark!"},
        {dir / "in.pdf", true, dir / "mark.PDF",
         "You must select a file with .pdf extension for the watermark."},
    };
    for (const auto& c : cases) {
        // The cases share one window, so the files chosen by the previous case are cleared first;
        // otherwise the cases about a missing file would find one.
        gtk_file_chooser_unselect_all(GTK_FILE_CHOOSER(w("fp_input")));
        gtk_file_chooser_unselect_all(GTK_FILE_CHOOSER(w("fp_watermark")));
        pump();
        if (c.input) choose("fp_input", *c.input);
        // Set after the input is chosen, because choosing another input replaces the output with a
        // name proposed from it.
        finisher->setoutput(dir / "out.pdf");
        if (c.mark) choose("fp_watermark", *c.mark);
        set("c_watermark", c.watermark);
        DialogAnswerer answer;
        process();
        // Comparing the whole vector checks the text and also that exactly one dialog appeared.
        EXPECT_EQ(answer.messages, std::vector<std::string>{c.message});
        EXPECT_TRUE(finisher->chain().errored());
        EXPECT_FALSE(fs::exists(dir / "out.pdf"));
        EXPECT_TRUE(opened.empty());
    }
}

TEST_F(Window, DamagedInputIsReportedAndTheWindowStaysUsable) {
    ScratchDir dir;
    // The header line is that of a PDF but there are no objects behind it, so the file passes the
    // extension check and fails only when it is opened.
    testsupport::writefile(dir / "broken.pdf", "%PDF-1.4\nnot really\n");
    makepdf(dir / "in.pdf");
    makepdf(dir / "mark.pdf");
    set("c_watermark", true);
    choose("fp_watermark", dir / "mark.pdf");
    choose("fp_input", dir / "broken.pdf");
    finisher->setoutput(dir / "out.pdf");
    {
        DialogAnswerer answer;
        // The failure is expected on standard error as well as in a dialog, and the capture is
        // what makes the first of these testable. Googletest allows one capture at a time, so it
        // is ended before the checks.
        testing::internal::CaptureStderr();
        process();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("broken.pdf"), std::string::npos) << err;
        // The failure is shown in the window too, once.
        ASSERT_EQ(answer.messages.size(), 1u);
        EXPECT_NE(answer.messages[0].find("broken.pdf"), std::string::npos) << answer.messages[0];
    }
    EXPECT_FALSE(fs::exists(dir / "out.pdf"));
    EXPECT_TRUE(opened.empty());
    // The next run works.
    choose("fp_input", dir / "in.pdf");
    // Choosing another input replaced the output by a proposal, so the wanted name has to be set
    // again.
    finisher->setoutput(dir / "out.pdf");
    DialogAnswerer answer;
    process();
    EXPECT_TRUE(answer.messages.empty());
    EXPECT_TRUE(fs::exists(dir / "out.pdf"));
    EXPECT_EQ(opened, std::vector<fs::path>{dir / "out.pdf"});
}

namespace {

// Renders a page to an ARGB image at 36 dpi.
std::vector<uint32_t> render(const fs::path& file, int index, int& width, int& height) {
    GError* error = nullptr;
    // Poppler wants a URI, and g_filename_to_uri accepts only absolute paths, hence fs::absolute.
    // It also escapes characters such as spaces.
    gchar* uri = g_filename_to_uri(fs::absolute(file).c_str(), nullptr, &error);
    PopplerDocument* doc = poppler_document_new_from_file(uri, nullptr, &error);
    g_free(uri);
    EXPECT_TRUE(doc) << (error ? error->message : "");
    if (!doc) return {};
    PopplerPage* page = poppler_document_get_page(doc, index);
    double pw, ph;
    poppler_page_get_size(page, &pw, &ph);
    // A PDF point is 1/72 inch, so 36 dpi is half a pixel per point. An A4 page of 595 by 842
    // points becomes 297 by 421 pixels, with the odd half cut off. The cairo scale of 0.5 further
    // down has to match.
    width = int(pw / 2), height = int(ph / 2);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    // A new image surface is fully transparent, with zero in each pixel. Without a white ground,
    // blank paper would count as black in darkness().
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_scale(cr, 0.5, 0.5);
    poppler_page_render(page, cr);
    // Cairo may still hold drawing back, so the surface must be flushed before its memory is read
    // directly.
    cairo_surface_flush(surface);
    std::vector<uint32_t> px(size_t(width) * height);
    // Cairo decides the row length in bytes, which may include padding, so the rows are copied one
    // by one into the tightly packed vector instead of as one block.
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    for (int y = 0; y < height; ++y)
        memcpy(&px[size_t(y) * width], data + size_t(y) * stride, size_t(width) * 4);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    g_object_unref(page);
    g_object_unref(doc);
    return px;
}

// Goes from 0 for white to 765, three times 255, for black; alpha is ignored. Pure red gives 765 -
// 255 = 510, which is below the 600 the watermark test takes for text.
int darkness(uint32_t argb) { return 765 - int((argb >> 16) & 255) - int((argb >> 8) & 255) - int(argb & 255); }

}  // namespace

TEST_F(Window, WatermarkRunOnARealBook) {
    REQUIRE_SHARED(book, "fixtures/pdf/book-16.pdf");
    REQUIRE_SHARED(mark, "fixtures/pdf/watermark.pdf");
    ScratchDir dir;
    // The copy gets a space in its name, so the run is also tried with a path that needs quoting
    // or escaping somewhere along the way.
    copyfixture(book, dir / "book 16.pdf");
    choose("fp_input", dir / "book 16.pdf");
    finisher->setoutput(dir / "finished.pdf");
    choose("fp_watermark", mark);
    set("c_watermark", true);
    DialogAnswerer answer;
    process();
    EXPECT_TRUE(answer.messages.empty());
    ASSERT_EQ(opened, std::vector<fs::path>{dir / "finished.pdf"});
    auto doc = pdf::PdfDocument::open((dir / "finished.pdf").string());
    EXPECT_EQ(doc.pages().size(), 16u);

    // The watermark shows where the page is blank, and the text stays on top of it.
    int w0, h0, w1, h1;
    // Index 2 is the third page. Pixels are compared by position below, which makes sense only if
    // both pictures have the same size, so that is asserted before the loop.
    auto before = render(book, 2, w0, h0);
    auto after = render(dir / "finished.pdf", 2, w1, h1);
    ASSERT_EQ(w0, w1);
    ASSERT_EQ(h0, h1);
    size_t marked = 0, textkept = 0, text = 0;
    for (size_t i = 0; i < before.size(); ++i) {
        // A pixel that was pure white and no longer is must come from the watermark. A pixel above
        // 600 counts as text: a grey of 50 gives 765 - 150 = 615 and counts, a grey of 60 gives
        // 585 and does not.
        if (darkness(before[i]) == 0 && darkness(after[i]) > 0) ++marked;
        if (darkness(before[i]) > 600) {
            ++text;
            if (darkness(after[i]) > 600) ++textkept;
        }
    }
    EXPECT_GT(marked, 100u) << "no watermark visible on the page";
    // Without text pixels the last check would compare zero with zero and pass without having
    // tested anything.
    ASSERT_GT(text, 0u);
    EXPECT_EQ(textkept, text) << "text covered by the watermark";
}

TEST_F(Window, ActionSettingErrors) {
    ScratchDir dir;
    makepdf(dir / "in.pdf");
    makepdf(dir / "base.PDF");
    choose("fp_input", dir / "in.pdf");
    finisher->setoutput(dir / "out.pdf");
    // The sheet size combo box has an entry inside, and writing into that entry stands for a user
    // typing a size instead of picking one from the list.
    GtkWidget* sheetentry = gtk_bin_get_child(GTK_BIN(w("ecb_sheetSize")));
    struct Case {
        const char* check;
        std::function<void()> setup;
        std::string message;
    };
    // The order matters for the two diff cases: the missing file has to come first, because the
    // second one chooses a file that then stays chosen. Of the sizes, "210, 297" has two numbers
    // but no unit, and "210mm x 297mm" has units but no comma between its two parts.
    const Case cases[] = {
        {"c_diff", [] {}, "You need to select a file for computing the diff!"},
        {"c_diff", [&] { choose("fp_compare", dir / "base.PDF"); },
         "You must select a file with .pdf extension for computing the diff."},
        {"c_repaginate", [&] { gtk_entry_set_text(GTK_ENTRY(sheetentry), "210, 297"); },
         "Unknown or unspecified unit!"},
        {"c_repaginate", [&] { gtk_entry_set_text(GTK_ENTRY(sheetentry), "210mm x 297mm"); },
         "Format of sheet dimensions not understood. Please specify in format \"width, height\""},
    };
    for (const auto& c : cases) {
        // Unticking the five actions first leaves just the case's own action on, so its message
        // cannot be hidden behind an error of the case before.
        for (const char* id : {"c_watermark", "c_overlay", "c_format", "c_repaginate", "c_diff"}) set(id, false);
        set(c.check, true);
        c.setup();
        pump();
        DialogAnswerer answer;
        process();
        EXPECT_EQ(answer.messages, std::vector<std::string>{c.message});
        EXPECT_FALSE(fs::exists(dir / "out.pdf"));
    }
}

// Without mirroring the eight pages end up on one; with it there are two. The second run writes to
// the same output name, so an output that exists from an earlier run is replaced without a dialog.
TEST_F(Window, OverlayStacksThePagesOntoOneBlankPage) {
    REQUIRE_SHARED(book, "fixtures/pdf/book-8.pdf");
    ScratchDir dir;
    choose("fp_input", book);
    finisher->setoutput(dir / "out.pdf");
    set("c_overlay", true);
    DialogAnswerer answer;
    process();
    EXPECT_TRUE(answer.messages.empty());
    ASSERT_EQ(opened, std::vector<fs::path>{dir / "out.pdf"});
    EXPECT_EQ(pdf::PdfDocument::open((dir / "out.pdf").string()).pages().size(), 1u);
    set("c_mirrored", true);
    process();
    EXPECT_EQ(pdf::PdfDocument::open((dir / "out.pdf").string()).pages().size(), 2u);
}

TEST_F(Window, FormatAndRepaginateTogether) {
    REQUIRE_SHARED(book, "fixtures/pdf/book-8.pdf");
    ScratchDir dir;
    fs::copy_file(book, dir / "book.pdf");
    choose("fp_input", dir / "book.pdf");
    finisher->setoutput(dir / "sheets.pdf");
    set("c_format", true);
    set("ecb_outputFormat", std::string("Gray"));
    set("c_repaginate", true);
    set("ecb_pagesPerSpread", std::string("4"));
    set("ecb_sheetSize", std::string("297mm, 420mm (A3)"));
    set("c_cropmarks", true);
    DialogAnswerer answer;
    process();
    EXPECT_TRUE(answer.messages.empty());
    ASSERT_EQ(opened, std::vector<fs::path>{dir / "sheets.pdf"});
    auto doc = pdf::PdfDocument::open((dir / "sheets.pdf").string());
    // Eight pages at four to a spread make two pages of output.
    ASSERT_EQ(doc.pages().size(), 2u);
    auto box = pdf::rect(pdf::inherited(doc.pages()[0], "/MediaBox"));
    // The A3 size in points: 297 / 25.4 * 72 is about 841.9 and 420 / 25.4 * 72 about 1190.6, so a
    // tolerance of one point is enough.
    EXPECT_NEAR(box[2] - box[0], 842, 1);
    EXPECT_NEAR(box[3] - box[1], 1191, 1);
    // The input stays where it was: the chain works on copies.
    EXPECT_TRUE(fs::exists(dir / "book.pdf"));
}

// The file compared with is the input itself, so differences can come only from the watermark
// step. If the diff read the original input instead of the previous step's result, it would find
// none.
TEST_F(Window, WatermarkThenDiffComparesTheWatermarkedFile) {
    REQUIRE_SHARED(book, "fixtures/pdf/book-8.pdf");
    REQUIRE_SHARED(mark, "fixtures/pdf/watermark.pdf");
    ScratchDir dir;
    choose("fp_input", book);
    finisher->setoutput(dir / "diff.pdf");
    set("c_watermark", true);
    choose("fp_watermark", mark);
    set("c_diff", true);
    choose("fp_compare", book);
    set("s_diffpages", std::string("3"));
    DialogAnswerer answer;
    process();
    EXPECT_TRUE(answer.messages.empty());
    ASSERT_EQ(opened, std::vector<fs::path>{dir / "diff.pdf"});
    // Every page differs by its watermark; the limit keeps three.
    EXPECT_EQ(pdf::PdfDocument::open((dir / "diff.pdf").string()).pages().size(), 3u);
}

namespace {

std::string labeltext(GtkWidget* label) { return gtk_label_get_text(GTK_LABEL(label)); }

// Lists the direct entries in no particular order. The iterator throws if the folder is missing,
// so the cancel tests also need the temporary folder itself to be there after the run.
std::vector<fs::path> filesin(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
    return files;
}

// Counts the ticks of a timer that runs while it lives: the window answers as long
// as they keep coming.
class Heartbeat {
public:
    int ticks = 0;
    // The timer runs on the main loop, so work that blocks the loop holds it up. Missed ticks are
    // not made up later, which is why a low count shows a window that was frozen.
    Heartbeat() { id_ = g_timeout_add(20, &Heartbeat::tick, this); }
    ~Heartbeat() { g_source_remove(id_); }

private:
    static gboolean tick(gpointer self) {
        ++static_cast<Heartbeat*>(self)->ticks;
        return G_SOURCE_CONTINUE;
    }
    guint id_ = 0;
};

}  // namespace

TEST_F(Window, LongFormatKeepsTheWindowResponsiveAndEndsInTheResultBar) {
    REQUIRE_SHARED(book, "fixtures/pdf/book-300.pdf");
    ScratchDir dir;
    choose("fp_input", book);
    finisher->setoutput(dir / "book-cmyk.pdf");
    set("c_format", true);
    DialogAnswerer answer;
    Heartbeat heartbeat;
    const gint64 start = g_get_monotonic_time();
    press("btn_process");
    // The press has returned and the run is still going, so the work does not happen inside the
    // click handler. These checks have to come before waitforrun, which lasts until the run is
    // over.
    EXPECT_TRUE(finisher->running());
    EXPECT_TRUE(gtk_widget_get_visible(w("box_progress")));
    EXPECT_FALSE(gtk_widget_get_sensitive(w("btn_process")));
    waitforrun();
    // A run of 4 seconds could bring at most about 200 ticks, and the check below asks for more
    // than 100.
    const double seconds = double(g_get_monotonic_time() - start) / G_USEC_PER_SEC;
    EXPECT_TRUE(answer.messages.empty());
    // A tick every 20 ms: at least half of them came while the book was converted.
    EXPECT_GT(heartbeat.ticks, int(seconds * 25)) << seconds << " s";
    // The bar was fed page by page up to the last page.
    EXPECT_EQ(labeltext(w("l_progress")), "Format: page 300 of 300");
    // The label and the bar keep their last values after their box is hidden, which is why they
    // can still be read once the run is over.
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(w("pb_progress"))), 1.0);
    EXPECT_FALSE(gtk_widget_get_visible(w("box_progress")));
    ASSERT_TRUE(gtk_widget_get_visible(w("ib_result")));
    EXPECT_EQ(labeltext(w("l_result")), "Saved book-cmyk.pdf (300 pages)");
    EXPECT_EQ(opened, std::vector<fs::path>{dir / "book-cmyk.pdf"});
}

TEST_F(Window, CancelStopsAtTheNextStepAndLeavesNoFiles) {
    REQUIRE_SHARED(book, "fixtures/pdf/book-300.pdf");
    REQUIRE_SHARED(mark, "fixtures/pdf/watermark.pdf");
    ScratchDir dir;
    choose("fp_input", book);
    finisher->setoutput(dir / "out.pdf");
    set("c_watermark", true);
    choose("fp_watermark", mark);
    set("c_format", true);
    DialogAnswerer answer;
    press("btn_process");
    // Cancel while the first step runs.
    while (finisher->running() && labeltext(w("l_progress")).find("Watermark") == std::string::npos)
        g_main_context_iteration(nullptr, TRUE);
    // The loop above also ends if the run finishes on its own. In that case the outcome would not
    // be Cancelled and the test would fail below rather than hang.
    press("btn_cancel");
    // The button goes grey with the first press, while the run itself goes on until its next step.
    EXPECT_FALSE(gtk_widget_get_sensitive(w("btn_cancel")));
    waitforrun();
    EXPECT_TRUE(answer.messages.empty());
    // Asserted, not just expected, because the next line looks inside the optional.
    ASSERT_TRUE(finisher->lastoutcome());
    EXPECT_EQ(finisher->lastoutcome()->kind, gtk::RunOutcome::Cancelled);
    EXPECT_FALSE(fs::exists(dir / "out.pdf"));
    EXPECT_TRUE(filesin(finisher->chain().tmpdir()).empty());
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(gtk_widget_get_sensitive(w("btn_process")));
    EXPECT_EQ(labeltext(w("l_result")), "Cancelled: no file was written.");
}

TEST_F(Window, CancelStopsAnActionAtItsNextPage) {
    REQUIRE_SHARED(book, "fixtures/pdf/book-300.pdf");
    ScratchDir dir;
    choose("fp_input", book);
    finisher->setoutput(dir / "out.pdf");
    set("c_repaginate", true);
    set("ecb_pagesPerSpread", std::string("4"));
    DialogAnswerer answer;
    press("btn_process");
    // Repaginate is the only step: nothing but its own pages can stop it early.
    while (finisher->running() && labeltext(w("l_progress")).find("Repaginate: page") == std::string::npos)
        g_main_context_iteration(nullptr, TRUE);
    press("btn_cancel");
    waitforrun();
    EXPECT_TRUE(answer.messages.empty());
    ASSERT_TRUE(finisher->lastoutcome());
    EXPECT_EQ(finisher->lastoutcome()->kind, gtk::RunOutcome::Cancelled);
    // Fewer than the book's 300 pages done shows that the action stopped in the middle, not that
    // the cancel was noticed after its end.
    EXPECT_LT(finisher->lastoutcome()->pagesdone, 300);
    EXPECT_FALSE(fs::exists(dir / "out.pdf"));
    EXPECT_TRUE(filesin(finisher->chain().tmpdir()).empty());
    EXPECT_TRUE(opened.empty());
}

TEST_F(Window, CloseWhileWorkingAsksThenCancels) {
    REQUIRE_SHARED(book, "fixtures/pdf/book-300.pdf");
    ScratchDir dir;
    choose("fp_input", book);
    finisher->setoutput(dir / "out.pdf");
    set("c_overlay", true);
    set("c_format", true);
    DialogAnswerer answer;
    press("btn_process");
    ASSERT_TRUE(finisher->running());
    // The window's own close button: the window stays until the run has stopped.
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    // The event owns a reference to its window and gdk_event_free gives it back, so one is taken
    // here. Without it the window would lose a reference that belongs to somebody else.
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w("plisset"))));
    gtk_main_do_event(event);
    gdk_event_free(event);
    pump();
    ASSERT_EQ(answer.messages.size(), 1u);
    EXPECT_NE(answer.messages[0].find("Stop processing"), std::string::npos);
    // The answerer's OK agreed to stop. From here the window is marked as closing but lasts until
    // the worker has stopped, and it is checked to be hidden only after waitforrun.
    EXPECT_TRUE(finisher->closing());
    waitforrun();
    EXPECT_EQ(finisher->lastoutcome()->kind, gtk::RunOutcome::Cancelled);
    EXPECT_FALSE(fs::exists(dir / "out.pdf"));
    EXPECT_TRUE(filesin(finisher->chain().tmpdir()).empty());
    EXPECT_FALSE(gtk_widget_get_visible(w("plisset")));
}

TEST_F(Window, EachFailureIsShownOnceNamingTheFile) {
    REQUIRE_SHARED(book, "fixtures/pdf/book-8.pdf");
    ScratchDir dir;
    testsupport::writefile(dir / "broken.pdf", "%PDF-1.4\nnot really\n");
    // A plain file where a folder is needed: "afile/out.pdf" can never be created, whatever rights
    // the user has.
    testsupport::writefile(dir / "afile", "");
    makepdf(dir / "small.pdf");
    struct Case {
        const char* name;
        fs::path input;
        fs::path output;
        const char* check;
        std::function<void()> setup;
        std::string named;  // the file the message must name
    };
    GtkWidget* sheetentry = gtk_bin_get_child(GTK_BIN(w("ecb_sheetSize")));
    const Case cases[] = {
        {"watermark of a damaged input", dir / "broken.pdf", dir / "out.pdf", "c_watermark",
         [&] { choose("fp_watermark", book); }, "broken.pdf"},
        {"overlay of a damaged input", dir / "broken.pdf", dir / "out.pdf", "c_overlay", [] {}, "broken.pdf"},
        {"format of a damaged input", dir / "broken.pdf", dir / "out.pdf", "c_format", [] {}, "broken.pdf"},
        {"repaginate of a damaged input", dir / "broken.pdf", dir / "out.pdf", "c_repaginate", [] {}, "broken.pdf"},
        {"diff of a damaged input", dir / "broken.pdf", dir / "out.pdf", "c_diff",
         [&] { choose("fp_compare", book); }, "broken.pdf"},
        {"output folder that cannot exist", book, dir / "afile" / "out.pdf", "c_overlay", [] {}, "afile"},
        {"sheet smaller than the page", book, dir / "out.pdf", "c_repaginate",
         [&] {
             set("ecb_pagesPerSpread", std::string("8"));
             gtk_entry_set_text(GTK_ENTRY(sheetentry), "50mm, 50mm");
         },
         ""},
        {"diff of pages of another size", dir / "small.pdf", dir / "out.pdf", "c_diff",
         [&] { choose("fp_compare", book); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings made by one case, such as the tiny sheet size, stay in the window. They do not
        // disturb the later cases because the action that uses them is unticked again here.
        for (const char* id : {"c_watermark", "c_overlay", "c_format", "c_repaginate", "c_diff"}) set(id, false);
        set(c.check, true);
        c.setup();
        choose("fp_input", c.input);
        // Comes after the input is chosen, since a changed input replaces the output name.
        finisher->setoutput(c.output);
        DialogAnswerer answer;
        // The failure is also printed to standard error. It is captured and dropped here so that
        // the expected failures do not clutter the test's output.
        testing::internal::CaptureStderr();
        process();
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(answer.messages.size(), 1u) << (answer.messages.empty() ? "" : answer.messages[0]);
        EXPECT_NE(answer.messages[0].find(c.named), std::string::npos) << answer.messages[0];
        EXPECT_FALSE(fs::exists(c.output));
        EXPECT_TRUE(opened.empty());
    }
}

TEST_F(Window, TheViewerIsStartedWithoutWaiting) {
    ScratchDir dir;
    makepdf(dir / "in.pdf");
    struct Case {
        std::vector<std::string> command;
        bool started;
        std::string type = "application/pdf";
        std::string said = "No viewer could be started";
    };
    // The first command runs for 10 seconds, twice the limit checked below, so a window that
    // waited for its viewer would fail. The second names a program that does not exist, and the
    // last leaves the choice to the desktop, with a file type made up for the test.
    const Case cases[] = {
        {{"sh", "-c", "sleep 10", "sh"}, true},
        {{(dir / "no-such-viewer").string()}, false},
        // The desktop's own choice, when nothing on it takes the file.
        {{}, false, "application/x-folvane-nothing-opens-this", "No PDF viewer is set up on this desktop"},
    };
    for (const auto& c : cases) {
        // The old window is destroyed before the new one is built. The new one gets no opener, so
        // the viewer command or the desktop's choice is really tried.
        finisher.reset();
        finisher = std::make_unique<gtk::Finisher>(
            gtk::FinisherOptions{.runloop = false, .opencommand = c.command, .viewertype = c.type});
        choose("fp_input", dir / "in.pdf");
        finisher->setoutput(dir / "out.pdf");
        set("c_overlay", true);
        DialogAnswerer answer;
        const gint64 start = g_get_monotonic_time();
        process();
        EXPECT_LT(g_get_monotonic_time() - start, 5 * G_USEC_PER_SEC);
        EXPECT_TRUE(answer.messages.empty());
        ASSERT_TRUE(gtk_widget_get_visible(w("ib_result")));
        const std::string text = labeltext(w("l_result"));
        // Finding the text at position 0 means the label starts with it; a note about the viewer
        // may follow.
        EXPECT_EQ(text.find("Saved out.pdf (1 page)"), 0u) << text;
        // Compares two truths in one check: the note about the viewer must be there when the start
        // failed and must be absent when it worked.
        EXPECT_EQ(text.find(c.said) != std::string::npos, !c.started) << text;
    }
}

TEST_F(Window, TheResultBarTellsWarningsAndRunsWithoutDifferences) {
    ScratchDir dir;
    makepdf(dir / "plain.pdf");
    makepdf(dir / "linked.pdf", true);
    struct Case {
        const char* name;
        fs::path input;
        const char* check;
        std::string result;    // the start of the bar's text
        std::string warning;   // in the warnings, or "" for none
        bool written;
    };
    const Case cases[] = {
        {"overlay of a plain page", dir / "plain.pdf", "c_overlay", "Saved out.pdf (1 page)", "", true},
        {"overlay drops a link", dir / "linked.pdf", "c_overlay", "Saved out.pdf (1 page)", "annotations", true},
        {"diff of a file with itself", dir / "plain.pdf", "c_diff", "No differences", "", false},
    };
    // Chosen once for the diff case; the overlay cases leave it unused because Diff is unticked
    // for them.
    choose("fp_compare", dir / "plain.pdf");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The output of the previous case is removed, so that its existence below tells about this
        // run. The diff case needs this: it must leave no file, but the overlay before it wrote
        // one.
        fs::remove(dir / "out.pdf");
        opened.clear();
        for (const char* id : {"c_overlay", "c_diff"}) set(id, false);
        set(c.check, true);
        choose("fp_input", c.input);
        finisher->setoutput(dir / "out.pdf");
        DialogAnswerer answer;
        process();
        // The streamed part is evaluated only when the check fails, and then there is a first
        // message to show.
        EXPECT_TRUE(answer.messages.empty()) << answer.messages[0];
        ASSERT_TRUE(gtk_widget_get_visible(w("ib_result")));
        const std::string text = labeltext(w("l_result"));
        EXPECT_EQ(text.find(c.result), 0u) << text;
        EXPECT_EQ(fs::exists(dir / "out.pdf"), c.written);
        // A run without differences writes no file, so nothing is opened and the Open button stays
        // hidden as well.
        EXPECT_EQ(opened.size(), c.written ? 1u : 0u);
        EXPECT_EQ(gtk_widget_get_visible(w("btn_open")), c.written);
        EXPECT_EQ(gtk_widget_get_visible(w("exp_warnings")), !c.warning.empty());
        if (!c.warning.empty()) {
            EXPECT_NE(labeltext(w("l_warnings")).find(c.warning), std::string::npos) << labeltext(w("l_warnings"));
            // The details stay folded until asked for.
            EXPECT_FALSE(gtk_expander_get_expanded(GTK_EXPANDER(w("exp_warnings"))));
        }
    }
}

TEST_F(Window, OptionsOfUntickedActionsAreInsensitive) {
    struct Case {
        const char* check;
        std::vector<const char*> options;
    };
    const Case cases[] = {
        {"c_watermark", {"fp_watermark", "l_watermark"}},
        {"c_overlay", {"c_mirrored"}},
        {"c_format", {"ecb_outputFormat", "l_outputFormat"}},
        {"c_repaginate", {"ecb_pagesPerSpread", "ecb_sheetSize", "s_sheetsPerSignature", "s_foldCutMargin",
                          "c_cropmarks", "c_RTL", "c_foldFirst"}},
        {"c_diff", {"fp_compare", "col_ndiffColor", "col_odiffColor", "c_onlyDiffs", "s_diffpages"}},
    };
    for (const auto& c : cases) {
        // Each action is tried off and then on, and the options have to follow both ways. It is
        // unticked again afterwards, so that the next action is tested alone.
        for (bool on : {false, true}) {
            set(c.check, on);
            pump();
            // Reads the widget's own flag and not that of its parents, so the check holds even if
            // a container around it were grey.
            for (const char* id : c.options) EXPECT_EQ(gtk_widget_get_sensitive(w(id)), on) << id;
        }
        set(c.check, false);
    }
    // Scale to fit serves Format and Repaginate; the spot colour only the spot format.
    for (auto [format, repaginate, scale] : {std::tuple{false, false, false}, {true, false, true}, {false, true, true}}) {
        set("c_format", format);
        set("c_repaginate", repaginate);
        // Lets the window react to both check boxes before the result is read. Scale to fit is on
        // as soon as either of the two is ticked and off when neither is.
        pump();
        EXPECT_EQ(gtk_widget_get_sensitive(w("c_scaleToFit")), scale);
    }
    set("c_format", true);
    for (auto [id, spot] : {std::pair{"CMYK", false}, {"Spot", true}}) {
        set("ecb_outputFormat", std::string(id));
        pump();
        EXPECT_EQ(gtk_widget_get_sensitive(w("col_spotColor")), spot) << id;
        EXPECT_EQ(gtk_widget_get_sensitive(w("s_spotColorTolerance")), spot) << id;
    }
}

TEST_F(Window, TheOutputNameIsProposedFromTheInput) {
    ScratchDir dir;
    makepdf(dir / "a.pdf");
    makepdf(dir / "b.pdf");
    // The proposal stays in the input's folder and puts "-finished" before the extension: "a.pdf"
    // becomes "a-finished.pdf".
    choose("fp_input", dir / "a.pdf");
    EXPECT_EQ(finisher->outputpath(), dir / "a-finished.pdf");
    EXPECT_TRUE(gtk_widget_get_sensitive(w("btn_process")));
    choose("fp_input", dir / "b.pdf");
    EXPECT_EQ(finisher->outputpath(), dir / "b-finished.pdf");
    // A name the user chose for this input stays while the input does...
    finisher->setoutput(dir / "mine.pdf");
    // The file is the same as before, so the signal arrives without a change of input and the
    // user's own name is kept.
    choose("fp_input", dir / "b.pdf");
    EXPECT_EQ(finisher->outputpath(), dir / "mine.pdf");
    // ...and goes with it: another book's result must not replace this one's.
    choose("fp_input", dir / "a.pdf");
    EXPECT_EQ(finisher->outputpath(), dir / "a-finished.pdf");
    // A name chosen before the input was does not hold it either.
    gtk_file_chooser_unselect_all(GTK_FILE_CHOOSER(w("fp_input")));
    pump();
    finisher->setoutput(dir / "mine.pdf");
    choose("fp_input", dir / "b.pdf");
    EXPECT_EQ(finisher->outputpath(), dir / "b-finished.pdf");
    // The suffix is added even if the name already ends in it, so a result used as input gets a
    // name different from its own.
    EXPECT_EQ(gtk::Finisher::proposedoutput("/x/book-finished.pdf"), "/x/book-finished-finished.pdf");
}

// A result of one book is never replaced by another's: the output follows the input.
TEST_F(Window, AnotherBooksRunNeverReplacesTheLastResult) {
    ScratchDir dir;
    makepdf(dir / "a.pdf");
    makepdf(dir / "b.pdf", true);
    set("c_overlay", true);
    choose("fp_input", dir / "a.pdf");
    finisher->setoutput(dir / "mine.pdf");
    DialogAnswerer answer;
    process();
    // The bytes are kept, not just the name, because a second run that overwrote the file would
    // still leave a file of that name behind.
    const std::string first = testsupport::readfile(dir / "mine.pdf");
    choose("fp_input", dir / "b.pdf");
    process();
    EXPECT_TRUE(answer.messages.empty()) << answer.messages[0];
    EXPECT_EQ(testsupport::readfile(dir / "mine.pdf"), first);
    EXPECT_TRUE(fs::exists(dir / "b-finished.pdf"));
    // The extra parentheses hold the macro's argument together: the preprocessor does not group by
    // braces and would split it at the comma.
    EXPECT_EQ(opened, (std::vector<fs::path>{dir / "mine.pdf", dir / "b-finished.pdf"}));
}

// Whatever would lose a file or end a run late is said before anything runs, in a box
// titled after the program with a one-line summary above the detail.
TEST_F(Window, DestinationFaultsAreShownBeforeAnythingRuns) {
    ScratchDir dir;
    makepdf(dir / "in.pdf");
    // The link has another path but leads to the input, so comparing path texts would miss it.
    // Writing through it would destroy the input just the same.
    fs::create_symlink(dir / "in.pdf", dir / "link.pdf");
    fs::create_directory(dir / "folder.pdf");
    const std::string original = testsupport::readfile(dir / "in.pdf");
    const std::string thisinput = ": this is the input file; choose another output file so that the input is kept";
    struct Case {
        const char* name;
        fs::path output;
        std::vector<const char*> ticked;
        std::string message;
    };
    // The folder that takes no files is /sys, where ordinary files cannot be created. In the case
    // with two actions the overlay comes first and could run, yet the diff's missing file has to
    // be reported before it starts.
    const Case cases[] = {
        {"the input", dir / "in.pdf", {"c_overlay"}, (dir / "in.pdf").string() + thisinput},
        {"a link to the input", dir / "link.pdf", {"c_overlay"}, (dir / "link.pdf").string() + thisinput},
        {"a folder", dir / "folder.pdf", {"c_overlay"},
         (dir / "folder.pdf").string() + ": this is a folder; choose a file name for the output"},
        {"a missing folder", dir / "gone" / "out.pdf", {"c_overlay"},
         (dir / "gone").string() + ": the output folder does not exist"},
        {"a folder that takes no files", "/sys/out.pdf", {"c_overlay"},
         "/sys: cannot write in the output folder: Permission denied"},
        {"diff without its file, after another action", dir / "out.pdf", {"c_overlay", "c_diff"},
         "You need to select a file for computing the diff!"},
        {"nothing ticked", dir / "out.pdf", {},
         "There is nothing to do! Select at least one action before clicking Process."},
    };
    choose("fp_input", dir / "in.pdf");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* id : {"c_watermark", "c_overlay", "c_format", "c_repaginate", "c_diff"}) set(id, false);
        for (const char* id : c.ticked) set(id, true);
        finisher->setoutput(c.output);
        DialogAnswerer answer;
        process();
        EXPECT_EQ(answer.messages, std::vector<std::string>{c.message});
        EXPECT_EQ(answer.titles, std::vector<std::string>{"Plisset"});
        EXPECT_EQ(answer.summaries, std::vector<std::string>{"The run did not start: nothing was written."});
        // Not one page was worked on.
        EXPECT_EQ(finisher->lastoutcome()->pagesdone, 0);
        // Compares the contents, since an input that had been overwritten would still exist.
        EXPECT_EQ(testsupport::readfile(dir / "in.pdf"), original);
        EXPECT_TRUE(fs::is_directory(dir / "folder.pdf"));
        EXPECT_FALSE(fs::exists(dir / "out.pdf"));
        EXPECT_TRUE(opened.empty());
    }
    // The output chooser will not take the input either.
    const auto before = finisher->outputpath();
    DialogAnswerer answer;
    // The chooser is given the input file as the output. It has to answer with the same text as
    // the run does and keep the output set before.
    answer.savename = dir / "in.pdf";
    press("btn_selectOutput");
    EXPECT_EQ(answer.messages, std::vector<std::string>{(dir / "in.pdf").string() + thisinput});
    EXPECT_EQ(finisher->outputpath(), before);
}

// An action's own failure is titled after the action, with a summary in the user's words
// above the library's detail.
TEST_F(Window, AFailureIsTitledAfterItsAction) {
    ScratchDir dir;
    testsupport::writefile(dir / "broken.pdf", "%PDF-1.4\nnot really\n");
    set("c_format", true);
    choose("fp_input", dir / "broken.pdf");
    finisher->setoutput(dir / "out.pdf");
    {
        DialogAnswerer answer;
        testing::internal::CaptureStderr();
        process();
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(answer.messages.size(), 1u);
        EXPECT_EQ(answer.messages[0].find((dir / "broken.pdf").string() + ": "), 0u) << answer.messages[0];
        // Opening the input belongs to the run as a whole, so the title has no action in it
        // although Format is ticked. The watermark case below gets "Plisset: Watermark", because
        // there the action itself failed.
        EXPECT_EQ(answer.titles[0], "Plisset");
        EXPECT_EQ(answer.summaries[0], "The file could not be finished: nothing was written.");
    }

    // A failure inside an action names it: here a watermark file without pages.
    makepdf(dir / "in.pdf");
    {
        // A valid PDF whose page tree is empty. It has the right extension and can be opened, so
        // the checks before the run let it pass and the watermark action is the one to fail.
        QPDF q;
        q.emptyPDF();
        pdf::PdfWriter((dir / "empty.pdf").string(), {.trailer = q.getTrailer()}).write();
    }
    choose("fp_input", dir / "in.pdf");
    finisher->setoutput(dir / "out.pdf");
    set("c_format", false);
    set("c_watermark", true);
    choose("fp_watermark", dir / "empty.pdf");
    DialogAnswerer second;
    testing::internal::CaptureStderr();
    process();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(second.messages.size(), 1u);
    EXPECT_NE(second.messages[0].find("empty.pdf"), std::string::npos) << second.messages[0];
    EXPECT_EQ(second.titles[0], "Plisset: Watermark");
    EXPECT_EQ(second.summaries[0], "Watermark could not finish the file: nothing was written.");
    EXPECT_FALSE(fs::exists(dir / "out.pdf"));
}

namespace {

// The height of the window's allocation, once the window has settled.
int windowheight(GtkWidget* window) {
    // A resize goes to the X server and back and is laid out with the frame clock, so one pass
    // over the pending events is not enough. Five rounds of 10 ms give it time to arrive.
    for (int i = 0; i < 5; ++i) {
        g_usleep(10000);
        pump();
    }
    GtkAllocation a;
    gtk_widget_get_allocation(window, &a);
    return a.height;
}

}  // namespace

// A 1366x768 screen less the desktop's panels leaves 1366x700 for the window with its
// title bar: every control stays on it before, during and after a run, and the window
// grows with the result bar and shrinks again when it closes.
TEST_F(Window, FitsASmallScreenBeforeDuringAndAfterARun) {
    REQUIRE_SHARED(book, "fixtures/pdf/book-300.pdf");
    // The allocation is taken without the window manager's title bar, so 40 pixels are added for
    // it. That leaves at most 700 - 40 = 660 for the window itself.
    constexpr int titlebar = 40, screenwidth = 1366, screenheight = 700;
    ScratchDir dir;
    GtkWidget* window = w("plisset");
    gtk_window_present(GTK_WINDOW(window));
    // Watermark and Diff each need a second file, which is not chosen here and would keep the run
    // from starting. They are unticked again, which leaves Overlay, Format and Repaginate.
    for (const char* id : {"c_watermark", "c_overlay", "c_format", "c_repaginate", "c_diff"}) set(id, true);
    set("c_watermark", false);
    set("c_diff", false);
    // Calls windowheight first, because that lets the layout settle before the width is read. The
    // height is returned so that the result bar's growth and shrinking can be compared with it.
    auto fits = [&](const char* when) {
        const int height = windowheight(window);
        GtkAllocation a;
        gtk_widget_get_allocation(window, &a);
        EXPECT_LE(a.width, screenwidth) << when;
        EXPECT_LE(height + titlebar, screenheight) << when << ": " << height << " px";
        return height;
    };
    const int before = fits("before");
    // The second column of labels lines up from one action to the next.
    auto left = [&](const char* id) {
        int x = 0, y = 0;
        // Turns the label's own top left corner into window coordinates, so that labels lying in
        // different containers can be compared by their x.
        gtk_widget_translate_coordinates(w(id), window, 0, 0, &x, &y);
        return x;
    };
    for (const char* id : {"l_foldCutMargin", "l_odiffColor", "l_diffpages"})
        EXPECT_EQ(left(id), left("l_sheetSize")) << id;
    choose("fp_input", book);
    finisher->setoutput(dir / "out.pdf");
    DialogAnswerer answer;
    press("btn_process");
    ASSERT_TRUE(finisher->running());
    fits("during");
    waitforrun();
    ASSERT_TRUE(gtk_widget_get_visible(w("ib_result")));
    const int after = fits("after");
    EXPECT_GT(after, before);
    // Closing the result bar gives its room back.
    gtk_info_bar_response(GTK_INFO_BAR(w("ib_result")), GTK_RESPONSE_CLOSE);
    EXPECT_EQ(windowheight(window), before);
}

// What the user set up comes back with the next window, once a run has saved a file; a
// damaged or missing state file leaves the window as it starts.
TEST_F(Window, RemembersWhatTheUserSetUp) {
    ScratchDir dir;
    makepdf(dir / "in.pdf");
    makepdf(dir / "mark.pdf");
    makepdf(dir / "base.pdf");
    const fs::path file = gtk::Finisher::statefile();
    EXPECT_EQ(file, state / "folvane" / "plisset.ini");
    GtkWidget* sheetentry = gtk_bin_get_child(GTK_BIN(w("ecb_sheetSize")));
    choose("fp_input", dir / "in.pdf");
    choose("fp_watermark", dir / "mark.pdf");
    choose("fp_compare", dir / "base.pdf");
    set("c_format", true);
    set("ecb_outputFormat", std::string("Gray"));
    set("c_repaginate", true);
    set("ecb_pagesPerSpread", std::string("4"));
    gtk_entry_set_text(GTK_ENTRY(sheetentry), "210mm, 297mm (A4)");
    set("c_cropmarks", true);
    set("s_diffpages", 3);
    // A run that saves nothing remembers nothing.
    set("c_watermark", true);
    // Watermark is ticked but has no file, so the run is refused and must not create the state
    // file.
    gtk_file_chooser_unselect_all(GTK_FILE_CHOOSER(w("fp_watermark")));
    {
        DialogAnswerer answer;
        process();
        ASSERT_EQ(answer.messages.size(), 1u);
    }
    EXPECT_FALSE(fs::exists(file));
    set("c_watermark", false);
    choose("fp_watermark", dir / "mark.pdf");
    finisher->setoutput(dir / "out.pdf");
    {
        DialogAnswerer answer;
        process();
        EXPECT_TRUE(answer.messages.empty()) << answer.messages[0];
    }
    ASSERT_TRUE(fs::exists(file));

    // Returns an empty path when nothing is chosen: GTK reports that as null, from which a path
    // must not be built. The name is a copy that the caller has to free.
    auto chosen = [&](const char* id) {
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(w(id)));
        const fs::path p = name ? name : "";
        g_free(name);
        return p;
    };
    // The old window is gone before the new one reads the state file, so what the checks below see
    // can come only from that file.
    auto reopen = [&] {
        finisher.reset();
        finisher = std::make_unique<gtk::Finisher>(gtk::FinisherOptions{.runloop = false});
        pump();
    };
    reopen();
    EXPECT_TRUE(gtk::widgetBool("c_format", w("c_format")));
    EXPECT_TRUE(gtk::widgetBool("c_repaginate", w("c_repaginate")));
    EXPECT_FALSE(gtk::widgetBool("c_watermark", w("c_watermark")));
    EXPECT_EQ(gtk::widgetText("ecb_outputFormat", w("ecb_outputFormat")), "Gray");
    EXPECT_EQ(gtk::widgetText("ecb_pagesPerSpread", w("ecb_pagesPerSpread")), "4");
    // The entry is looked up again because sheetentry points into the window that reopen
    // destroyed.
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(gtk_bin_get_child(GTK_BIN(w("ecb_sheetSize"))))), "210mm, 297mm (A4)");
    EXPECT_TRUE(gtk::widgetBool("c_cropmarks", w("c_cropmarks")));
    EXPECT_EQ(gtk::widgetText("s_diffpages", w("s_diffpages")), "3");
    EXPECT_EQ(chosen("fp_watermark"), dir / "mark.pdf");
    EXPECT_EQ(chosen("fp_compare"), dir / "base.pdf");
    // The folder of the last input is restored but not the file, so the next choice starts there
    // without an input being set.
    gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(w("fp_input")));
    EXPECT_EQ(fs::path(folder ? folder : ""), dir.path());
    g_free(folder);
    // Nothing is chosen for the user: no input, no output.
    EXPECT_EQ(chosen("fp_input"), fs::path());
    EXPECT_FALSE(finisher->outputpath());

    // The first text contains zero bytes, so its length of 17 is given explicitly; otherwise the
    // string would end at the first of them. The second can be parsed, but its value is not a
    // truth value. Both have to give the window's starting values.
    const std::string damaged[] = {std::string("\x89PNG\r\n\0\0garbage[[", 17), "[plisset]\nc_format=maybe\n"};
    for (const auto& text : damaged) {
        testsupport::writefile(file, text);
        reopen();
        EXPECT_FALSE(gtk::widgetBool("c_format", w("c_format")));
        EXPECT_EQ(gtk::widgetText("ecb_outputFormat", w("ecb_outputFormat")), "CMYK");
    }
    fs::remove(file);
    reopen();
    EXPECT_FALSE(gtk::widgetBool("c_repaginate", w("c_repaginate")));
}

// The password field opens an encrypted input; it is not remembered.
TEST_F(Window, APasswordOpensAnEncryptedInput) {
    ScratchDir dir;
    makepdf(dir / "plain.pdf");
    // Needs the qpdf program on the path. Its arguments are the user password, the owner password
    // and the key length; the quotes protect the paths from the shell.
    ASSERT_EQ(std::system(("qpdf --encrypt secret owner 256 -- '" + (dir / "plain.pdf").string() + "' '" +
                           (dir / "locked.pdf").string() + "'")
                              .c_str()),
              0);
    set("c_overlay", true);
    choose("fp_input", dir / "locked.pdf");
    {
        DialogAnswerer answer;
        testing::internal::CaptureStderr();
        process();
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(answer.messages.size(), 1u);
        EXPECT_EQ(answer.messages[0].find((dir / "locked.pdf").string()), 0u) << answer.messages[0];
    }
    gtk_entry_set_text(GTK_ENTRY(w("t_password")), "secret");
    DialogAnswerer answer;
    process();
    EXPECT_TRUE(answer.messages.empty()) << answer.messages[0];
    // No output was set in this test, so the result carries the name proposed from the input.
    EXPECT_EQ(opened, std::vector<fs::path>{dir / "locked-finished.pdf"});
    // This run saved a file, so the state file exists and can be searched for the password.
    EXPECT_EQ(testsupport::readfile(gtk::Finisher::statefile()).find("secret"), std::string::npos);
}

TEST_F(Window, ADroppedPdfBecomesTheInput) {
    ScratchDir dir;
    makepdf(dir / "dropped.pdf");
    testsupport::writefile(dir / "notes.txt", "");
    // Drops arrive as URIs, so the paths are converted first. GLib's string is copied into a
    // std::string and then freed.
    auto uri = [](const fs::path& p) {
        gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
        std::string s = u;
        g_free(u);
        return s;
    };
    EXPECT_FALSE(finisher->droppeduris({uri(dir / "notes.txt")}));
    // The PDF is taken although it is not the first in the list, and the text file before it is
    // passed over. A drop without a PDF returns false.
    EXPECT_TRUE(finisher->droppeduris({uri(dir / "notes.txt"), uri(dir / "dropped.pdf")}));
    pump();
    gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(w("fp_input")));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(fs::path(chosen), dir / "dropped.pdf");
    g_free(chosen);
    EXPECT_EQ(finisher->outputpath(), dir / "dropped-finished.pdf");
}

TEST_F(Window, AFileOnTheCommandLineIsTheInput) {
    ScratchDir dir;
    makepdf(dir / "given.pdf");
    // The window from SetUp was built without an input, so it is replaced by one that is given the
    // file from the start.
    finisher.reset();
    finisher = std::make_unique<gtk::Finisher>(gtk::FinisherOptions{.runloop = false, .input = dir / "given.pdf"});
    pump();
    gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(w("fp_input")));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(fs::path(chosen), dir / "given.pdf");
    g_free(chosen);
    EXPECT_EQ(finisher->outputpath(), dir / "given-finished.pdf");
}

TEST_F(Window, PageProgressFromAWorkerShowsInTheWindow) {
    auto progress = finisher->pageprogress();
    bool answer = false;
    std::thread worker([&] { answer = progress(37, 300); });
    // The main loop stands still until the worker has ended, so the callback must return without
    // waiting for the window. The join also makes it correct to read answer afterwards.
    worker.join();
    // The new numbers reach the label and the bar in the main loop, not in the worker.
    pump();
    EXPECT_TRUE(answer);
    // No run has named an action yet, so nothing stands before the colon.
    EXPECT_EQ(labeltext(w("l_progress")), ": page 37 of 300");
    EXPECT_NEAR(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(w("pb_progress"))), 37.0 / 300, 1e-9);
    // The handler is called directly. After it the callback returns false, which tells a working
    // action to stop at its next page.
    finisher->onCancelClicked(w("btn_cancel"));
    EXPECT_FALSE(progress(38, 300));
}

// The ids cross on purpose: the label l_ndiffColor belongs to the button col_odiffColor and the
// other way round. The mnemonic widget is the one a label's Alt key leads to, so it shows which
// button a label really names.
TEST_F(Window, DiffColourLabelsNameTheColourTheyMark) {
    // The first colour marks what only the file compared with (the older one) has.
    const std::pair<const char*, const char*> cases[] = {{"l_ndiffColor", "col_odiffColor"},
                                                         {"l_odiffColor", "col_ndiffColor"}};
    for (auto [label, button] : cases) EXPECT_EQ(gtk_label_get_mnemonic_widget(GTK_LABEL(w(label))), w(button));
    EXPECT_EQ(labeltext(w("l_odiffColor")), "Old text:");
}

TEST_F(Window, KeysCloseTheWindow) {
    const std::pair<guint, GdkModifierType> keys[] = {
        {GDK_KEY_w, GDK_CONTROL_MASK}, {GDK_KEY_q, GDK_CONTROL_MASK}};
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(w("plisset")), GDK_KEY_F1, GdkModifierType(0)));
    // Escape is too easily pressed to throw away the settings with the window.
    EXPECT_FALSE(gtk_accel_groups_activate(G_OBJECT(w("plisset")), GDK_KEY_Escape, GdkModifierType(0)));
    // F1 was handled and Escape was not, and neither may have started to close the window.
    EXPECT_FALSE(finisher->closing());
    for (auto [key, mods] : keys) {
        // Each key needs a window of its own, since the key before it has already set the last one
        // closing.
        finisher.reset();
        finisher = std::make_unique<gtk::Finisher>(gtk::FinisherOptions{.runloop = false});
        pump();
        EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(w("plisset")), key, mods)) << key;
        EXPECT_TRUE(finisher->closing()) << key;
    }
}

namespace {

// Presses a key in the window as the keyboard would, to whichever widget has the focus.
void sendkey(GtkWidget* window, guint keyval) {
    GdkDisplay* display = gdk_display_get_default();
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    // The event gives back a reference when it is freed, so it gets one of its own here.
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->key.keyval = keyval;
    event->key.time = GDK_CURRENT_TIME;
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    // GTK works out shortcuts from the hardware key code and not just from the key value, so the
    // code is looked up in the current keymap. If the keymap has no such key, the code stays at
    // zero.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n) && n > 0)
        event->key.hardware_keycode = guint16(keys[0].keycode);
    g_free(keys);
    // GTK looks up input grabs by the event's device, so the event names the seat's keyboard as a
    // real key press would.
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
}

}  // namespace

TEST_F(Window, ReturnPressesProcess) {
    ScratchDir dir;
    // The output makes Process sensitive while the missing input makes each run end at once with a
    // message. Repaginate and Diff are ticked so that their fields can take the focus.
    finisher->setoutput(dir / "out.pdf");
    set("c_repaginate", true);
    set("c_diff", true);
    pump();
    int clicks = 0;
    // The unary plus turns the lambda into a plain function pointer, which the callback cast
    // needs. The counter shows that Return pressed the button once, and not merely that a run
    // happened.
    const gulong id = g_signal_connect(w("btn_process"), "clicked",
                                       G_CALLBACK(+[](GtkButton*, gpointer n) { ++*static_cast<int*>(n); }), &clicks);
    // Wherever the focus is among the options (or nowhere), Return starts the run.
    for (const char* focus : {"t_sheetSizeEntry", "s_diffpages", "s_foldCutMargin", "c_overlay", ""}) {
        SCOPED_TRACE(focus);
        if (*focus) gtk_widget_grab_focus(w(focus));
        else gtk_window_set_focus(GTK_WINDOW(w("plisset")), nullptr);
        clicks = 0;
        DialogAnswerer answer;
        sendkey(w("plisset"), GDK_KEY_Return);
        // A button pressed from the keyboard shows itself pressed for a moment before it clicks.
        const gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
        while (clicks == 0 && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
        waitforrun();
        EXPECT_EQ(clicks, 1);
        // No input was chosen: the run says so.
        EXPECT_EQ(answer.messages, std::vector<std::string>{"You need to select an input file!"});
    }
    // The handler holds the address of a local variable, so it must be gone before this function
    // returns; the window lives on until TearDown.
    g_signal_handler_disconnect(w("btn_process"), id);
}

// During a run the settings keep their looks (the unticked actions' options grey, the
// ticked ones not) but take no key: what runs is what was set when Process was pressed.
TEST_F(Window, SettingsKeepTheirLooksAndHoldStillDuringARun) {
    ScratchDir dir;
    // Reading a pipe that nobody writes yet holds the run in its first read.
    ASSERT_EQ(mkfifo((dir / "in.pdf").c_str(), 0600), 0);
    choose("fp_input", dir / "in.pdf");
    finisher->setoutput(dir / "out.pdf");
    set("c_format", true);
    gtk_window_present(GTK_WINDOW(w("plisset")));
    pump();
    DialogAnswerer answer;
    press("btn_process");
    ASSERT_TRUE(finisher->running());
    // Watermark and Overlay are unticked, so their options are grey by their own flag. The list
    // below asks for the effective state instead, parents included, and so proves that no
    // container was greyed out around the settings.
    EXPECT_FALSE(gtk_widget_get_sensitive(w("fp_watermark")));
    EXPECT_FALSE(gtk_widget_get_sensitive(w("c_mirrored")));
    for (const char* id : {"c_format", "ecb_outputFormat", "c_scaleToFit", "c_watermark", "fp_input"})
        EXPECT_TRUE(gtk_widget_is_sensitive(w(id))) << id;
    // A button pressed by a key lets go a moment later, from a timer: wait for it.
    auto presskey = [&](const char* id) {
        // Iterates without blocking, so the loop ends at its half second even if no event arrives.
        gtk_widget_grab_focus(w(id));
        sendkey(w("plisset"), GDK_KEY_space);
        const gint64 until = g_get_monotonic_time() + G_USEC_PER_SEC / 2;
        while (g_get_monotonic_time() < until) g_main_context_iteration(nullptr, FALSE);
    };
    presskey("c_scaleToFit");
    ASSERT_TRUE(finisher->running());
    EXPECT_FALSE(gtk::widgetBool("c_scaleToFit", w("c_scaleToFit")));
    // An empty input lets the run end (in an error, which is not the point here).
    ::close(::open((dir / "in.pdf").c_str(), O_WRONLY));
    testing::internal::CaptureStderr();
    waitforrun();
    testing::internal::GetCapturedStderr();
    // Afterwards the same key works again.
    presskey("c_scaleToFit");
    // The same key now ticks the box, which proves that it was the run that held the setting
    // still, and not a key that never arrived.
    EXPECT_TRUE(gtk::widgetBool("c_scaleToFit", w("c_scaleToFit")));
}

TEST_F(Window, AboutShowsTheProgramOverTheWindow) {
    press("btn_about");
    GtkWidget* about = nullptr;
    GList* tops = gtk_window_list_toplevels();
    // The About window is found through the toplevel list, as the button hands out no pointer to
    // it. Only a visible one counts.
    for (GList* l = tops; l; l = l->next)
        if (GTK_IS_ABOUT_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) about = GTK_WIDGET(l->data);
    g_list_free(tops);
    ASSERT_TRUE(about);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(about)), GTK_WINDOW(w("plisset")));
    EXPECT_STREQ(gtk_about_dialog_get_program_name(GTK_ABOUT_DIALOG(about)), "Plisset");
    EXPECT_STREQ(gtk_about_dialog_get_version(GTK_ABOUT_DIALOG(about)), "3.1");
    // Its licence, where to write and whose work it stands on.
    EXPECT_EQ(gtk_about_dialog_get_license_type(GTK_ABOUT_DIALOG(about)), GTK_LICENSE_CUSTOM);
    EXPECT_NE(std::string(gtk_about_dialog_get_license(GTK_ABOUT_DIALOG(about))).find("Nembra"), std::string::npos);
    EXPECT_EQ(std::string(gtk_about_dialog_get_website(GTK_ABOUT_DIALOG(about))), "mailto:" + gtk::supportaddress());
    EXPECT_TRUE(gtk_about_dialog_get_authors(GTK_ABOUT_DIALOG(about)));
    // The test sends the response that closes the dialog, and the dialog has to be hidden
    // afterwards.
    gtk_dialog_response(GTK_DIALOG(about), GTK_RESPONSE_CANCEL);
    pump();
    EXPECT_FALSE(gtk_widget_get_visible(about));
}

// The programs themselves, started as the user starts them.
TEST(Programs, UsageErrorsEndWithStatus2) {
    struct Case {
        const char* program;
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {"plisset", {"--no-such-option"}, 2}, {"plisset", {"a.pdf", "b.pdf"}, 2}, {"plisset", {"--help"}, 0},
        {"glimmet", {"--no-such-option"}, 2}, {"glimmet", {"a.ui", "b.ui"}, 2},   {"glimmet", {"--help"}, 0},
    };
    for (const auto& c : cases) {
        const fs::path program = fs::path(FOLVANE_BINARY_DIR) / c.program;
        if (!fs::exists(program)) GTEST_SKIP() << program << " is not built; skipping";
        SCOPED_TRACE(std::string(c.program) + " " + c.args[0]);
        std::vector<std::string> argv = {program.string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The pointers lead into the strings of argv, so they are collected only when argv is
        // complete; adding to it later could move the strings. The closing null tells the spawn
        // call where the list ends.
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        // Without a display: a usage error is found before any window is opened.
        gchar** envp = g_environ_unsetenv(g_get_environ(), "DISPLAY");
        gchar *out = nullptr, *err = nullptr;
        int status = -1;
        GError* error = nullptr;
        const bool started = g_spawn_sync(nullptr, cargv.data(), envp, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                                          &status, &error);
        g_strfreev(envp);
        EXPECT_TRUE(started) << (error ? error->message : "");
        if (error) g_error_free(error);
        // What g_spawn_sync gives back is a wait status, not the exit code. It has to be a normal
        // exit before WEXITSTATUS means anything, so a program killed by a signal fails here.
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status) << err;
        // The usage error names what was wrong.
        if (c.status == 2) {
            EXPECT_TRUE(err && *err);
        }
        g_free(out);
        g_free(err);
    }
}

namespace {

void screenshot(GtkWidget* window, const fs::path& file) {
    // The pointer goes to a corner of the screen, so that no tooltip covers the window.
    GdkDisplay* display = gdk_display_get_default();
    GdkRectangle area;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, 0), &area);
    // The target is the last pixel of the monitor: on a screen of 1366 by 768 at the origin, that
    // is (1365, 767).
    gdk_device_warp(gdk_seat_get_pointer(gdk_display_get_default_seat(display)), gdk_display_get_default_screen(display),
                    area.x + area.width - 1, area.y + area.height - 1);
    // Painting follows the frame clock: give it a few frames before reading the screen.
    for (int i = 0; i < 15; ++i) {
        g_usleep(20000);
        pump();
    }
    GdkWindow* gw = gtk_widget_get_window(window);
    // Reads the pixels of the window as the display shows them, so the window has to be on screen
    // and painted by now. The picture belongs to the caller and is released below.
    GdkPixbuf* pixbuf =
        gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw));
    ASSERT_TRUE(pixbuf);
    EXPECT_TRUE(gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
}

}  // namespace

// Pictures of the window before, during and after a run, for a person to look at:
// run with --gtest_also_run_disabled_tests; they land in FOLVANE_SCREENSHOT_DIR.
TEST_F(Window, DISABLED_Screenshots) {
    REQUIRE_SHARED(book, "fixtures/pdf/book-300.pdf");
    const char* where = g_getenv("FOLVANE_SCREENSHOT_DIR");
    // Without the variable the pictures go to the current folder.
    const fs::path out = where ? where : ".";
    ScratchDir dir;
    fs::copy_file(book, dir / "book.pdf");
    choose("fp_input", dir / "book.pdf");
    set("c_format", true);
    set("c_repaginate", true);
    set("ecb_pagesPerSpread", std::string("4"));
    gtk_window_present(GTK_WINDOW(w("plisset")));
    for (int i = 0; i < 20; ++i) {
        g_usleep(20000);
        pump();
    }
    screenshot(w("plisset"), out / "before.png");
    press("btn_process");
    // Lets the run work for at least a second, so that the picture shows the progress bar in use.
    for (int i = 0; i < 50; ++i) {
        g_usleep(20000);
        pump();
    }
    screenshot(w("plisset"), out / "during.png");
    waitforrun();
    screenshot(w("plisset"), out / "after.png");
}
