// The GTK helper layer on real widgets under Xvfb. Modal dialogs are watched and
// answered from a timer that the test installs before opening them.
#include "gui/gtkutils.h"
#include "utils/environment.h"

#include <chrono>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "utils/logging.h"

using namespace folvane;
using namespace folvane::gtk;

namespace {

// Fixture that guarantees GTK is initialised before any test body builds a widget. gtk_init ends
// the process when it cannot open a display, so these tests need an X server.
class GtkUtils : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The static local runs its initialiser once per process, so repeating the suite does not
        // call gtk_init again.
        static bool done = [] {
            int argc = 0;
            gtk_init(&argc, nullptr);
            return true;
        }();
        (void)done;
    }
};

// Runs the main loop until pred holds; false when it still fails after limit.
bool waitUntil(const std::function<bool()>& pred, double limit = 30.0) {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    // The predicate is tested before the deadline, so a condition that already holds succeeds even
    // when the time is up.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // The iteration must not block: with no source ready, a blocking call could sleep past the
        // deadline. It returns FALSE when nothing was dispatched, and the 5 ms sleep then keeps
        // the loop from spinning.
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Lets the main loop run for the given time (for checking that nothing happens).
void runFor(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The limit is 5 s longer than the wanted time, so normally the predicate ends the wait and
    // not the deadline.
    waitUntil([&] { return std::chrono::steady_clock::now() >= end; }, seconds + 5);
}

// Works for string properties only, because g_object_get writes a gchar* through the pointer
// given. It hands back an allocated copy, which is freed here, and a null property reads as "".
std::string stringProp(gpointer obj, const char* name) {
    gchar* s = nullptr;
    g_object_get(obj, name, &s, nullptr);
    std::string r = s ? s : "";
    g_free(s);
    return r;
}

// Waiting for the clipboard runs the main loop, so other sources may fire during this call. A
// clipboard without text gives null, which becomes "".
std::string clipboardText() {
    gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string r = t ? t : "";
    g_free(t);
    return r;
}

// Finds an open dialog through GTK's own list of toplevels, since doError does not hand its dialog
// out. With several visible the last one listed wins; the pointer is borrowed, so callers must not
// unref it.
GtkWidget* visibleMessageDialog() {
    GtkWidget* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
        if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            found = GTK_WIDGET(l->data);
    // Frees only the list links; the windows in it are not owned by the caller.
    g_list_free(tops);
    return found;
}

// Watches the error dialog that doError opens: records its texts and every title
// it shows, and answers it with OK after answerAfter seconds (a negative value
// never answers, leaving the dialog to close itself; a safety answer after 60 s
// keeps a broken countdown from hanging the test).
struct DialogWatch {
    double answerAfter = 0;
    std::string primary, secondary;
    std::vector<std::string> titles;
    // Tells a dialog closed by this watch from one that closed itself; the countdown tests depend
    // on the difference.
    bool answeredByTest = false;
    // Separates "not opened yet" from "already closed", which look the same when no dialog is
    // visible.
    bool seen = false;
    bool finished = false;  // the timer has removed itself
    // Monotonic time in microseconds, taken when the dialog is first noticed and not when doError
    // was called.
    gint64 start = 0;
    GtkWidget* dialog = nullptr;

    // Handler for notify::title; it appends, so titles keeps the order in which the countdown
    // changed them.
    static void onTitle(GObject* obj, GParamSpec*, gpointer self) {
        auto* me = static_cast<DialogWatch*>(self);
        const char* t = gtk_window_get_title(GTK_WINDOW(obj));
        me->titles.push_back(t ? t : "");
    }

    // Polled from whatever main loop is running, including the one doError runs while its dialog
    // is open. It waits for a dialog, records it once, then either answers it or notices that it
    // has gone.
    static gboolean tick(gpointer self) {
        auto* me = static_cast<DialogWatch*>(self);
        GtkWidget* d = visibleMessageDialog();
        if (!d) {
            // Nothing has opened yet, so keep polling; once a dialog has been seen, its absence
            // means it closed without this watch.
            if (!me->seen) return G_SOURCE_CONTINUE;
            me->finished = true;
            return G_SOURCE_REMOVE;
        }
        if (!me->seen) {
            me->seen = true;
            me->dialog = d;
            me->start = g_get_monotonic_time();
            me->primary = stringProp(d, "text");
            me->secondary = stringProp(d, "secondary-text");
            const char* t = gtk_window_get_title(GTK_WINDOW(d));
            // The opening title is stored before the handler is connected, so it is the first
            // entry and later changes follow it.
            me->titles.push_back(t ? t : "");
            g_signal_connect(d, "notify::title", G_CALLBACK(onTitle), me);
        }
        // Microseconds to seconds: a difference of 2500000 gives 2.5.
        double elapsed = (g_get_monotonic_time() - me->start) / 1e6;
        // An answerAfter of 0 answers on the tick that first sees the dialog, while a negative
        // value leaves only the 60 s limit.
        if ((me->answerAfter >= 0 && elapsed >= me->answerAfter) || elapsed > 60) {
            me->answeredByTest = true;
            // The handler holds a pointer to this watch, so it is disconnected before the dialog
            // is closed; title changes made while closing are not recorded either.
            g_signal_handlers_disconnect_by_data(d, me);
            // Returning G_SOURCE_REMOVE destroys the timer, and this flag tells runError not to
            // remove the same id again.
            me->finished = true;
            gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }
};

// Opens an error dialog and returns what was observed. The timer holds the address of the local
// watch, so it has to be gone before the watch is returned.
DialogWatch runError(const std::string& text, const ErrorOptions& opts, double answerAfter) {
    DialogWatch w;
    w.answerAfter = answerAfter;
    guint id = g_timeout_add(20, &DialogWatch::tick, &w);
    doError(text, opts);
    // The timer is still installed if no dialog was seen, or if the dialog closed and doError
    // returned before the next tick. GLib logs a critical message for removing an id that no
    // longer exists, hence the test.
    if (!w.finished) g_source_remove(id);
    return w;
}

// Expected both as the title of an untitled report to support and as the version line within its
// text.
const std::string kVersionTitle = "Folvane Version 3.1";
const std::string kCopied = std::string(18, ' ') + "[This message has been copied to the clipboard.]";

// ---- doError ----

TEST_F(GtkUtils, ErrorReportToSupportWithoutTitle) {
    // The 2.5 s before the answer leave time for a countdown to change the title, if one were
    // running.
    auto w = runError("Disk full", {.secondary = "Try again", .copy2clip = true}, 2.5);
    // Without a title its line stays empty, which gives the two newlines after the address.
    EXPECT_EQ(clipboardText(),
              "Mailto: <" + supportaddress() + ">\n\nDisk full\nTry again\nFolvane Version 3.1");
    EXPECT_EQ(w.primary, "Disk full");
    EXPECT_EQ(w.secondary, "Try again\nFolvane Version 3.1\n\n" + kCopied);
    // The report was copied, so no countdown runs: the title stays as it opened.
    EXPECT_EQ(w.titles, std::vector<std::string>{kVersionTitle});
    EXPECT_TRUE(w.answeredByTest);
}

TEST_F(GtkUtils, ErrorReportToSupportWithEmptySecondaryAndTitle) {
    // The title now fills the line that was blank without one, and the missing secondary text
    // leaves an empty line before the version.
    auto w = runError("Broken", {.title = "Press failure", .copy2clip = true}, 0);
    EXPECT_EQ(clipboardText(),
              "Mailto: <" + supportaddress() + ">\nPress failure\nBroken\n\nFolvane Version 3.1");
    EXPECT_EQ(w.secondary, "\nFolvane Version 3.1\n\n" + kCopied);
    EXPECT_EQ(w.titles, std::vector<std::string>{"Press failure"});
}

TEST_F(GtkUtils, ErrorReportToAnotherRecipient) {
    // For a recipient other than support the letter carries neither the title nor the version
    // line, though the dialog still shows "Oops" as its title.
    auto w = runError("Bad thing", {.secondary = "Details", .title = "Oops", .copy2clip = true,
                                    .who = "someone@example.org"}, 0);
    EXPECT_EQ(clipboardText(), "Mailto: <someone@example.org>\n\nBad thing\nDetails");
    EXPECT_EQ(w.secondary, "Details\nThe letter above has been copied to the clipboard.\n"
                           "Send it by e-mail to: someone@example.org");
    EXPECT_EQ(w.titles, std::vector<std::string>{"Oops"});
}

TEST_F(GtkUtils, ErrorWithoutTitleForAnotherRecipientIsUntitled) {
    auto w = runError("", {.who = "someone@example.org", .autoclose = 0}, 0);
    // Without this check the two empty texts below would also match a watch that never saw a
    // dialog.
    ASSERT_TRUE(w.seen);
    EXPECT_EQ(w.titles, std::vector<std::string>{""});
    EXPECT_EQ(w.primary, "");
    EXPECT_EQ(w.secondary, "");
}

TEST_F(GtkUtils, ErrorCountdownClosesTheDialogItself) {
    // The watch never answers here, so the dialog has to close by its own countdown. With
    // autoclose 2 the titles run from the plain one through 2s and 1s to 0s, four entries in all.
    auto w = runError("Going away", {.title = "Notice", .autoclose = 2}, -1);
    ASSERT_TRUE(w.seen);
    // If the countdown fails to close the dialog, the 60 s answer sets this flag and the test
    // fails instead of hanging.
    EXPECT_FALSE(w.answeredByTest) << "the dialog did not close by itself";
    EXPECT_EQ(w.titles, (std::vector<std::string>{"Notice", "Notice [2s]", "Notice [1s]", "Notice [0s]"}));
    EXPECT_EQ(visibleMessageDialog(), nullptr);
}

TEST_F(GtkUtils, ErrorCountdownUsesVersionTitleForSupport) {
    auto w = runError("Going away", {.autoclose = 1}, -1);
    EXPECT_FALSE(w.answeredByTest);
    EXPECT_EQ(w.titles, (std::vector<std::string>{kVersionTitle, kVersionTitle + " [1s]",
                                                   kVersionTitle + " [0s]"}));
}

TEST_F(GtkUtils, ErrorWithoutAutoCloseWaitsForTheUser) {
    // A negative time is no countdown either (it would never reach 0s).
    for (int autoclose : {0, -1}) {
        SCOPED_TRACE(autoclose);
        auto w = runError("Stay", {.title = "Still", .autoclose = autoclose}, 2.5);
        EXPECT_TRUE(w.answeredByTest);
        EXPECT_EQ(w.titles, std::vector<std::string>{"Still"});
    }
}

TEST_F(GtkUtils, ErrorWithoutShowPrintsAndWorksAsReporter) {
    // Assigning doError to an ErrorReporter also checks, at compile time, that its signature fits
    // that type.
    ErrorReporter report = doError;
    testing::internal::CaptureStdout();
    report("Printed text", {.secondary = "More", .show = false});
    doErrorReporter()("Only text", {.show = false, .dolog = false});
    // The text and the secondary text each take a line; an absent secondary text adds no blank
    // line.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Printed text\nMore\nOnly text\n");
    EXPECT_EQ(visibleMessageDialog(), nullptr);
}

TEST_F(GtkUtils, ErrorLogsTextAndCallStack) {
    auto lg = folvane::utils::logger("gtkutils");
    std::ostringstream out;
    // The sink keeps a reference to out, so it must be taken off the shared logger before this
    // function returns.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    // Only level and message are written, so the output can be compared without times or logger
    // names.
    sink->set_pattern("%l %v");
    lg->sinks().push_back(sink);
    auto level = lg->level();
    // The call stack is logged at debug level and would be dropped at a higher one. The old level
    // is put back below because the logger outlives this test.
    lg->set_level(spdlog::level::debug);

    // With show off, doError prints to stdout; capturing it keeps the test output readable.
    testing::internal::CaptureStdout();
    doError("Logged", {.secondary = "Because", .show = false});
    std::string withStack = out.str();
    // Empties the stream so that the second call is judged on its own output.
    out.str("");
    doError("Quiet", {.show = false, .dolog = false});
    std::string without = out.str();
    testing::internal::GetCapturedStdout();

    // Removes the last sink, which is the one added above as long as nothing else has been
    // appended since.
    lg->sinks().pop_back();
    lg->set_level(level);
    EXPECT_TRUE(withStack.starts_with("error Logged\nerror Because\ndebug Call stack:")) << withStack;
    // The stack reaches the test's own call; its file and line only when the build has
    // line information (a Release build has none).
    EXPECT_NE(withStack.find("TestBody"), std::string::npos) << withStack;
    const auto frames = folvane::utils::stackframes();
    if (!frames.empty() && frames[0].line > 0)
        EXPECT_NE(withStack.find("gtkutils_test.cpp\", line"), std::string::npos) << withStack;
    else
        std::cout << "[  NOTE    ] no line information in this build: file and line are not checked\n";
    // Turning dolog off drops the call stack only; the error line itself is still logged.
    EXPECT_EQ(without, "error Quiet\n");
}

// ---- widget values by id prefix ----

GtkWidget* textCombo(bool entry) {
    // Three rows whose ids differ from their texts, so a test can tell a match by id from a match
    // by text. The caller owns the returned reference.
    GtkWidget* cb = entry ? gtk_combo_box_text_new_with_entry() : gtk_combo_box_text_new();
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(cb), "a3", "297mm, 420mm (A3)");
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(cb), "a4", "210mm, 297mm (A4)");
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(cb), "4", "4 pages");
    g_object_ref_sink(cb);
    return cb;
}

// Turns the floating reference of a new widget into an owned one, so the loop below can unref each
// object in the same way. A text buffer is not floating and needs no such step.
template <class F>
gpointer owned(F make) {
    GtkWidget* w = make();
    g_object_ref_sink(w);
    return w;
}

TEST_F(GtkUtils, WidgetValuesByPrefix) {
    GtkWidget* notebook = gtk_notebook_new();
    for (int i = 0; i < 3; ++i) gtk_notebook_append_page(GTK_NOTEBOOK(notebook), gtk_label_new("page"), nullptr);
    gtk_widget_show_all(notebook);  // hidden pages cannot become current
    // This reference lasts for the whole test. The notebook rows add one of their own, which the
    // loop releases.
    g_object_ref_sink(notebook);

    struct Case {
        std::string id;
        std::function<gpointer()> make;
        WidgetValue value;
        WidgetValue expected;
        bool markup = false;
        // Model column to match and read; -1 goes by the ids where the combo has them.
        int sub = -1;
    };
    // These are factories and not widgets, so each row starts from a fresh widget and no state
    // leaks from the row before.
    auto check = [] { return owned([] { return gtk_check_button_new(); }); };
    // Numbers read back as text with at most three decimals and no trailing zeros: 7.12345 gives
    // "7.123" and 2.50 gives "2.5".
    auto spin = [] { return owned([] { return gtk_spin_button_new_with_range(0, 100, 0.01); }); };
    auto colour = [] { return owned([] { return gtk_color_button_new(); }); };
    auto label = [] { return owned([] { return gtk_label_new(""); }); };
    const std::vector<Case> cases = {
        {"c_x", check, "True", true},
        {"c_x", check, "TRUE", true},
        {"c_x", check, "yes", false},
        {"c_x", check, true, true},
        {"c_x", check, 0, false},
        {"ct_x", check, 2, 2},
        {"ct_x", check, "true", true},
        {"ct_x", check, false, false},
        {"s_x", spin, 2.50, "2.5"},
        {"s_x", spin, 3, "3"},
        {"s_x", spin, "7.12345", "7.123"},
        {"s_x", spin, WidgetValue{}, "0"},
        {"t_x", [] { return owned([] { return gtk_entry_new(); }); }, "hello", "hello"},
        {"t_x", [] { return owned([] { return gtk_entry_new(); }); }, WidgetValue{}, ""},
        {"txbf_x", [] { return gpointer(gtk_text_buffer_new(nullptr)); }, "one\ntwo", "one\ntwo"},
        {"ecb_x", [] { return gpointer(textCombo(true)); }, "a4", "a4"},
        {"ecb_x", [] { return gpointer(textCombo(true)); }, "297mm, 420mm (A3)", "a3"},
        {"ecb_x", [] { return gpointer(textCombo(true)); }, "17in, 22in", "17in, 22in"},
        // With a column given, the value is matched against that column, not the ids.
        {"ecb_x", [] { return gpointer(textCombo(true)); }, "a4", "a4", false, 0},
        {"ecb_x", [] { return gpointer(textCombo(true)); }, "4 pages", "4 pages", false, 0},
        {"fcb_x", [] { return gpointer(textCombo(false)); }, 4, "4"},
        {"fcb_x", [] { return gpointer(textCombo(false)); }, "a3", "a3"},
        {"fcb_x", [] { return gpointer(textCombo(false)); }, "nosuchid", "dflt"},
        {"fcb_x", [] { return gpointer(textCombo(false)); }, "4 pages", "4 pages", false, 0},
        {"btn_x", [] { return owned([] { return gtk_button_new(); }); }, "Press me", "Press me"},
        {"lb_x", [] { return owned([] { return gtk_button_new_with_label("old"); }); }, "New", "New"},
        {"lb_x", label, "<i>as is</i>", "<i>as is</i>"},
        {"l_x", label, "<b>bold</b>", "bold", true},
        {"l_x", label, "<b>bold</b>", "<b>bold</b>", false},
        {"l_x", label, WidgetValue{}, ""},
        {"col_x", colour, "rgb(255,0,0)", "rgb(255,0,0)"},
        {"col_x", colour, "#00ff00", "rgb(0,255,0)"},
        {"col_x", colour, "rgba(0,0,255,0.5)", "rgba(0,0,255,0.5)"},
        {"nbk_x", [=] { return gpointer(g_object_ref(notebook)); }, 2, 2},
        {"nbk_x", [=] { return gpointer(g_object_ref(notebook)); }, "1", 1},
        {"f_x", [] { return owned([] { return gtk_font_button_new(); }); }, "Sans 12", "dflt"},
        {"bl_x", [] { return owned([] { return gtk_button_new(); }); }, "", "dflt"},
        {"x_unknown", check, true, "dflt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " <- " + valueText(c.value));
        gpointer w = c.make();
        setWidgetVal(c.id, w, c.value, false, c.markup, c.sub);
        // The default "dflt" marks the rows where nothing can be read: an unknown prefix, an id
        // that is not in the combo, a button without a font, or a font button under f_, which is
        // written but not read back.
        EXPECT_EQ(getWidgetVal(c.id, w, "dflt", false, c.sub), c.expected);
        g_object_unref(w);
    }
    g_object_unref(notebook);
}

TEST_F(GtkUtils, ThirdStateStaysUntilTwoIsWrittenAgain) {
    GtkWidget* b = gtk_check_button_new();
    g_object_ref_sink(b);
    // Writing 2 sets both the active and the inconsistent flag, and the inconsistent flag is what
    // makes it read back as 2.
    setWidgetVal("ct_x", b, 2);
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(b)));
    EXPECT_TRUE(gtk_toggle_button_get_inconsistent(GTK_TOGGLE_BUTTON(b)));
    setWidgetVal("ct_x", b, false);
    // Writing false leaves the inconsistent flag set, so the value still reads as 2.
    EXPECT_EQ(getWidgetVal("ct_x", b), WidgetValue(2));
    gtk_toggle_button_set_inconsistent(GTK_TOGGLE_BUTTON(b), FALSE);
    // Once the flag is cleared by hand the value reads false, which shows that the earlier write
    // did reach the active state.
    EXPECT_EQ(getWidgetVal("ct_x", b), WidgetValue(false));
    g_object_unref(b);
}

TEST_F(GtkUtils, ComboWithTypedTextAndNoSelection) {
    GtkWidget* cb = textCombo(true);
    // Starts from a selected row, so the typed text has to replace a real selection.
    gtk_combo_box_set_active(GTK_COMBO_BOX(cb), 1);
    gtk_entry_set_text(GTK_ENTRY(gtk_bin_get_child(GTK_BIN(cb))), "abc");
    // Typing a text clears the selection; the checks below mean nothing unless that has happened.
    ASSERT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(cb)), -1);
    EXPECT_EQ(getWidgetVal("ecb_sheetSize", cb), WidgetValue("abc"));
    EXPECT_EQ(widgetText("ecb_sheetSize", cb), "abc");
    g_object_unref(cb);

    GtkWidget* plain = textCombo(false);
    // With no entry and no selected row there is no value, so the caller's default comes back.
    EXPECT_EQ(getWidgetVal("ecb_x", plain, "none"), WidgetValue("none"));
    g_object_unref(plain);
}

TEST_F(GtkUtils, ComboWithoutIdsReadsColumns) {
    // A combo on a two-column store, as a UI file declares one: text and a number.
    GtkListStore* store = gtk_list_store_new(2, G_TYPE_STRING, G_TYPE_INT);
    for (auto [text, n] : {std::pair{"two", 2}, {"eight", 8}})
        gtk_list_store_insert_with_values(store, nullptr, -1, 0, text, 1, n, -1);
    GtkWidget* cb = gtk_combo_box_new_with_model(GTK_TREE_MODEL(store));
    // The combo holds its own reference to the model, so ours can go.
    g_object_unref(store);
    g_object_ref_sink(cb);

    // The store has no id column, so the value is matched against column 0.
    setWidgetVal("ecb_x", cb, "eight");
    EXPECT_EQ(getWidgetVal("ecb_x", cb), WidgetValue("eight"));
    // Reads the number column of the selected row: "eight" gives 8, as an integer and not as text.
    EXPECT_EQ(getWidgetVal("ecb_x", cb, {}, false, 1), WidgetValue(8));
    // Selects by the number column, where 2 belongs to the row "two".
    setWidgetVal("ecb_x", cb, 2, false, false, 1);
    EXPECT_EQ(getWidgetVal("ecb_x", cb), WidgetValue("two"));
    // The store has only columns 0 and 1, so asking for column 5 must fail and not return the
    // default.
    EXPECT_THROW(getWidgetVal("ecb_x", cb, {}, false, 5), IndexError);
    g_object_unref(cb);
}

TEST_F(GtkUtils, TextBufferReadsHiddenText) {
    GtkTextBuffer* b = gtk_text_buffer_new(nullptr);
    setWidgetVal("txbf_x", b, "seen hidden seen");
    GtkTextTag* tag = gtk_text_buffer_create_tag(b, nullptr, "invisible", TRUE, nullptr);
    GtkTextIter s, e;
    gtk_text_buffer_get_iter_at_offset(b, &s, 5);
    // The range is half open: offsets 5 to 11 cover "hidden " with its space, and 12 is the first
    // character after it.
    gtk_text_buffer_get_iter_at_offset(b, &e, 12);
    gtk_text_buffer_apply_tag(b, tag, &s, &e);
    // The reader must ask GTK for invisible characters too, or the text would come back as "seen
    // seen".
    EXPECT_EQ(getWidgetVal("txbf_x", b), WidgetValue("seen hidden seen"));
    g_object_unref(b);
}

TEST_F(GtkUtils, FontNameGoesToTheFontButton) {
    GtkWidget* fb = gtk_font_button_new();
    g_object_ref_sink(fb);
    setWidgetVal("f_body", fb, "Serif Bold 14");
    // Asks GTK directly, because an f_ id does not read back through getWidgetVal. The string is
    // allocated and has to be freed.
    gchar* f = gtk_font_chooser_get_font(GTK_FONT_CHOOSER(fb));
    EXPECT_STREQ(f, "Serif Bold 14");
    g_free(f);
    g_object_unref(fb);
}

TEST_F(GtkUtils, SettingFailuresNameTheWidgetAndKeepTheirKind) {
    GtkWidget* spin = gtk_spin_button_new_with_range(0, 10, 1);
    GtkWidget* col = gtk_color_button_new();
    GtkWidget* lab = gtk_label_new("");
    for (GtkWidget* w : {spin, col, lab}) g_object_ref_sink(w);

    struct Case {
        std::string id;
        GtkWidget* w;
        WidgetValue value;
        // The expected exception class, kept apart from the message so that an error rethrown as
        // another type is noticed.
        std::string kind;
        std::string message;
    };
    // Each message begins with the widget type and id, then gives the cause. The label's cause
    // names the widget itself, which is why it appears twice there.
    const std::vector<Case> cases = {
        {"s_count", spin, "abc", "value", "Setting GtkSpinButton s_count, could not convert 'abc' to a number"},
        {"col_ink", col, "notacolour", "value", "Setting GtkColorButton col_ink, 'notacolour' is not a colour"},
        {"c_flag", lab, true, "type", "Setting GtkLabel c_flag, GtkLabel c_flag is not a GtkToggleButton"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        try {
            setWidgetVal(c.id, c.w, c.value);
            // Without this a write that wrongly succeeds would pass unnoticed.
            ADD_FAILURE() << "no failure";
        } catch (const ValueError& e) {
            EXPECT_EQ(c.kind, "value");
            EXPECT_EQ(e.what(), c.message);
        } catch (const TypeError& e) {
            EXPECT_EQ(c.kind, "type");
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // The failed writes left the widgets as they were.
    EXPECT_EQ(getWidgetVal("s_count", spin), WidgetValue("0"));
    // A new colour button is black, so this shows that the rejected colour changed nothing.
    EXPECT_EQ(getWidgetVal("col_ink", col), WidgetValue("rgb(0,0,0)"));
    for (GtkWidget* w : {spin, col, lab}) g_object_unref(w);
}

// ---- font-choice buttons and spin buttons ----

TEST_F(GtkUtils, FontButtonLabels) {
    struct Case {
        // No value stands for a button without a font and is written as an empty WidgetValue.
        std::optional<FontDescription> font;
        std::string label;
    };
    // A given style is shown as it is, even when isBold is set too. Without one, the features come
    // first in brackets, bold before italic whatever their order in feats, and then the flags. A
    // plain font keeps its trailing newline.
    const std::vector<Case> cases = {
        {FontDescription{.name = "Charis SIL", .style = "Semibold", .isBold = true}, "Charis SIL\nSemibold"},
        {FontDescription{.name = "Gentium", .style = "", .feats = {"slant", "embolden"}, .isBold = true,
                         .isItalic = true},
         "Gentium\n(bold) (italic) Bold Italic"},
        {FontDescription{.name = "Andika", .isItalic = true}, "Andika\nItalic"},
        {FontDescription{.name = "Plain"}, "Plain\n"},
        {std::nullopt, "Set Font..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        GtkWidget* b = gtk_button_new();
        g_object_ref_sink(b);
        setWidgetVal("bl_font", b, c.font ? WidgetValue(*c.font) : WidgetValue());
        EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(b)), c.label);
        // The whole description must come back, including features and flags that the label shows
        // only in shortened form.
        EXPECT_EQ(getWidgetVal("bl_font", b), c.font ? WidgetValue(*c.font) : WidgetValue());
        g_object_unref(b);
    }
}

TEST_F(GtkUtils, FontButtonForgetsItsFontWhenCleared) {
    GtkWidget* b = gtk_button_new();
    g_object_ref_sink(b);
    setFontButton(GTK_BUTTON(b), FontDescription{.name = "Gentium"});
    setFontButton(GTK_BUTTON(b), std::nullopt);
    // Clearing has to drop the stored font as well as the label, or Gentium would still be
    // returned here.
    EXPECT_EQ(getWidgetVal("bl_font", b, "none"), WidgetValue("none"));
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(b)), "Set Font...");
    g_object_unref(b);
}

TEST_F(GtkUtils, SpinButtonRangeAndStart) {
    // The checks below show the bounds 5 and 50 and the step 2; the starting value and the page
    // increment are both 10.
    GtkWidget* s = makeSpinButton(5, 50, 10, 2, 10);
    g_object_ref_sink(s);
    GtkAdjustment* a = gtk_spin_button_get_adjustment(GTK_SPIN_BUTTON(s));
    EXPECT_EQ(gtk_adjustment_get_lower(a), 5);
    EXPECT_EQ(gtk_adjustment_get_upper(a), 50);
    EXPECT_EQ(gtk_adjustment_get_step_increment(a), 2);
    EXPECT_EQ(gtk_adjustment_get_page_increment(a), 10);
    EXPECT_EQ(getWidgetVal("s_x", s), WidgetValue("10"));
    setWidgetVal("s_x", s, 80);
    // GTK clamps a value to the adjustment's range, so 80 becomes the upper bound 50.
    EXPECT_EQ(getWidgetVal("s_x", s), WidgetValue("50"));
    g_object_unref(s);
}

// ---- help window ----

TEST_F(GtkUtils, HelpWindowShowsEachMessageUntilClosed) {
    HelpTextViewWindow help;
    struct Seen {
        HelpTextViewWindow* help;
        std::vector<std::string> texts;
        std::string title;
        bool visible = false, mono = false;
        GtkWrapMode wrap = GTK_WRAP_NONE;
        int width = 0, height = 0;
    } seen{&help};
    // Runs while print_message is waiting, reads the window and then closes it, which lets
    // print_message return.
    auto watch = [](gpointer p) -> gboolean {
        auto* s = static_cast<Seen*>(p);
        GtkWindow* w = s->help->window();
        // There is no visible window before the first message or between the two, so the timer
        // just waits.
        if (!w || !gtk_widget_get_visible(GTK_WIDGET(w))) return G_SOURCE_CONTINUE;
        GtkTextIter a, b;
        gtk_text_buffer_get_bounds(s->help->textbuffer(), &a, &b);
        gchar* t = gtk_text_buffer_get_text(s->help->textbuffer(), &a, &b, TRUE);
        s->texts.push_back(t);
        g_free(t);
        s->title = gtk_window_get_title(w);
        s->visible = gtk_widget_get_visible(GTK_WIDGET(s->help->textview()));
        s->mono = gtk_text_view_get_monospace(s->help->textview());
        s->wrap = gtk_text_view_get_wrap_mode(s->help->textview());
        // The default size is what the code asked for; the size on screen could be changed by a
        // window manager.
        gtk_window_get_default_size(w, &s->width, &s->height);
        gtk_widget_destroy(GTK_WIDGET(w));
        // The timer stays installed to serve the second message too, so it is removed by its id
        // afterwards.
        return G_SOURCE_CONTINUE;
    };
    guint id = g_timeout_add(20, watch, &seen);
    help.print_message("Usage: plisset [OPTIONS] [infile]");
    help.print_message("infile: File does not exist");
    g_source_remove(id);
    EXPECT_EQ(seen.texts, (std::vector<std::string>{"Usage: plisset [OPTIONS] [infile]",
                                                    "infile: File does not exist"}));
    EXPECT_EQ(seen.title, "Folvane help");
    EXPECT_TRUE(seen.visible);
    EXPECT_TRUE(seen.mono);
    EXPECT_EQ(seen.wrap, GTK_WRAP_WORD);
    EXPECT_EQ(seen.width, 580);
    EXPECT_EQ(seen.height, 740);
    EXPECT_EQ(help.window(), nullptr);
}

// ---- placement and background messages ----

GtkWidget* shownWindow() {
    // Returns a window that is mapped and has its real size, which placing a dialog against it
    // requires. The caller destroys it.
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 800, 600);
    // The position is away from the corner of the screen, so placement that ignores the window's
    // origin would show.
    gtk_window_move(GTK_WINDOW(win), 40, 30);
    GtkWidget* inner = gtk_button_new_with_label("inner");
    gtk_container_add(GTK_CONTAINER(win), inner);
    gtk_widget_show_all(win);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(waitUntil([&] { return gtk_widget_get_mapped(win) && gtk_widget_get_allocated_width(win) == 800; }));
    return win;
}

TEST_F(GtkUtils, DialogPlacedAtBottomRightOfTheWindow) {
    GtkWidget* win = shownWindow();
    GtkWidget* inner = gtk_bin_get_child(GTK_BIN(win));
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_OK_CANCEL, "Where am I?");
    // Passes the button inside the window, so the function has to find the toplevel by itself.
    _place_dialog_bottom_right(dialog, inner);
    int ox, oy, x, y;
    gdk_window_get_origin(gtk_widget_get_window(win), &ox, &oy);
    gtk_window_get_position(GTK_WINDOW(dialog), &x, &y);
    GtkRequisition nat;
    gtk_widget_get_preferred_size(dialog, nullptr, &nat);
    // The dialog's right edge must lie 120 pixels inside the window's. With an origin of 40 and a
    // dialog 300 wide, x is 40 + 800 - 120 - 300 = 420.
    EXPECT_EQ(x + nat.width + 120, ox + 800);
    EXPECT_EQ(y + nat.height + 120, oy + 600);
    gtk_widget_destroy(dialog);

    // A widget whose window is not realised leaves the dialog where it was.
    GtkWidget* loose = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* other = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_QUESTION,
                                              GTK_BUTTONS_OK, "Here");
    gtk_window_move(GTK_WINDOW(other), 7, 9);
    _place_dialog_bottom_right(other, loose);
    gtk_window_get_position(GTK_WINDOW(other), &x, &y);
    EXPECT_EQ(x, 7);
    EXPECT_EQ(y, 9);
    gtk_widget_destroy(other);
    gtk_widget_destroy(loose);
    gtk_widget_destroy(win);
}

TEST_F(GtkUtils, BackgroundMessageTimesOutWithoutAnswer) {
    int calls = 0;
    GtkWidget* d = background_msg("Continue?", [&](int) { ++calls; }, 300);
    ASSERT_TRUE(GTK_IS_MESSAGE_DIALOG(d));
    EXPECT_TRUE(gtk_widget_get_visible(d));
    EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(d)));
    EXPECT_EQ(stringProp(d, "text"), "Continue?");
    // GTK sets d to null when the dialog is destroyed, which gives the wait below something to
    // watch without touching a dead object.
    g_object_add_weak_pointer(G_OBJECT(d), reinterpret_cast<gpointer*>(&d));
    EXPECT_TRUE(waitUntil([&] { return d == nullptr; })) << "the dialog stayed open";
    // Running out of time closes the dialog without calling the handler, so a caller cannot
    // mistake silence for an answer.
    EXPECT_EQ(calls, 0);
}

TEST_F(GtkUtils, BackgroundMessageAnswersOnce) {
    GtkWidget* win = shownWindow();
    std::vector<int> answers;
    GtkWidget* d = background_msg("Replace the file?", [&](int r) { answers.push_back(r); }, 400, win);
    // The first response destroys the dialog, so this extra reference keeps the object valid for
    // the second response and the visibility check.
    GtkWidget* alive = GTK_WIDGET(g_object_ref(d));
    g_object_add_weak_pointer(G_OBJECT(d), reinterpret_cast<gpointer*>(&d));
    // The first response is the one that counts; the OK sent after it must not reach the handler.
    gtk_dialog_response(GTK_DIALOG(alive), GTK_RESPONSE_CANCEL);
    gtk_dialog_response(GTK_DIALOG(alive), GTK_RESPONSE_OK);
    EXPECT_EQ(answers, std::vector<int>{GTK_RESPONSE_CANCEL});
    EXPECT_FALSE(gtk_widget_get_visible(alive));
    g_object_unref(alive);
    // d was cleared through the weak pointer, so the dialog was really destroyed and not just
    // hidden.
    EXPECT_EQ(d, nullptr);
    // The cancelled time-out must not fire on the closed dialog.
    runFor(1.0);
    EXPECT_EQ(answers, std::vector<int>{GTK_RESPONSE_CANCEL});

    // A throwing handler is contained inside the signal handler.
    GtkWidget* t = background_msg("Again?", [](int) { throw std::runtime_error("handler failed"); }, 0, win);
    // An exception must not travel through GTK's C code, where unwinding is not defined.
    EXPECT_NO_THROW(gtk_dialog_response(GTK_DIALOG(t), GTK_RESPONSE_OK));
    gtk_widget_destroy(win);
}

TEST_F(GtkUtils, PumpHandlesPendingEvents) {
    int ran = 0;
    // Idle sources have a lower priority than ordinary events, so this one runs only if the pump
    // goes on until nothing is left. It removes itself, hence the count of exactly 1.
    g_idle_add([](gpointer p) -> gboolean { ++*static_cast<int*>(p); return G_SOURCE_REMOVE; }, &ran);
    pump_gtk();
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(gtk_events_pending());
}

}  // namespace
