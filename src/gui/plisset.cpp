#include "gui/plisset.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "gui/gtkutils.h"
#include "pdf/pdfobj.h"
#include "utils/environment.h"
#include "utils/i18n.h"
#include "utils/logging.h"
#include "version.h"

namespace folvane::gtk {

using utils::_;

namespace {

auto log() { return utils::logger("plisset"); }

// The handlers of the UI file. Each forwards to the Finisher passed as user data
// and keeps exceptions from crossing into GTK.
template <void (Finisher::*Handler)(GtkWidget*)>
void handler(GtkWidget* widget, gpointer self) {
    // The method is a template argument, so each instance is a plain function that can be
    // registered as a callback, and the user data only has to carry the Finisher.
    try {
        (static_cast<Finisher*>(self)->*Handler)(widget);
    } catch (const std::exception& e) {
        std::cerr << "plisset: " << e.what() << std::endl;
    }
}

// The response signal passes an int between the widget and the user data, so it does not fit the
// handler template.
void responsehandler(GtkWidget* bar, int response, gpointer self) {
    try {
        static_cast<Finisher*>(self)->onResultResponse(bar, response);
    } catch (const std::exception& e) {
        std::cerr << "plisset: " << e.what() << std::endl;
    }
}

// The return value decides what GTK does with the close request: TRUE keeps the window, FALSE lets
// GTK go on and destroy it. After an exception FALSE is returned, so an error cannot leave a
// window that refuses to close.
gboolean deletehandler(GtkWidget* window, GdkEvent*, gpointer self) {
    try {
        return static_cast<Finisher*>(self)->onDeleteEvent(window);
    } catch (const std::exception& e) {
        std::cerr << "plisset: " << e.what() << std::endl;
        return FALSE;
    }
}

// An action that stopped after its error reporter already told the user why.
struct AlreadyReported : std::runtime_error {
    // The text is not meant for the user: finished() shows nothing for a run that ended as
    // Reported.
    AlreadyReported() : std::runtime_error("reported") {}
};

// The result bar's own buttons (the UI file gives them these response ids).
constexpr int responseOpen = 1;
// These numbers must match the response ids in the UI file. onResultResponse compares against
// them, and any other response just hides the bar.
constexpr int responseShowFolder = 2;

// Lists the direct entries of dir, subdirectories included but not entered. Errors go to ec
// instead of being thrown: a directory that cannot be opened gives an empty set, and an error part
// way ends the loop with what was found so far.
std::set<fs::path> filesin(const fs::path& dir) {
    std::set<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) files.insert(it->path());
    return files;
}

// Looks at the last extension without regard to case: "Scan.PDF" gives ".pdf" and passes,
// "book.pdf.gz" gives ".gz" and does not. The cast to unsigned char is needed because tolower is
// undefined for negative char values.
bool ispdfname(const fs::path& p) {
    std::string ext = p.extension().string();
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".pdf";
}

}  // namespace

// What the worker last said about its progress. The worker writes it and asks for
// one update of the window at a time; the main thread reads it when that runs.
struct Finisher::RunProgress {
    // Guards all the fields below. It is held just long enough to copy or show values, not while
    // an action runs, because the main thread takes it too.
    std::mutex mutex;
    std::string action;
    // index counts from zero and is shown as index + 1. count starts at 1 so that dividing by it
    // is valid before the first step has set it.
    size_t index = 0, count = 1;
    // A total of 0 means that the running action has given no page count yet; the timer in setbusy
    // then pulses the bar instead of leaving a fraction on it.
    int done = 0, total = 0;
    // True while a page update is queued but has not run, which keeps fast pages from filling the
    // main loop with updates.
    bool posted = false;
};

Finisher::Finisher(FinisherOptions options)
    : options_(std::move(options)),
      chain_([this](const std::string& message) { reporterror(message); },
             // Not an error: the run's outcome, shown in the result bar when it ends.
             [this](const std::string& message) { notice_ = message; }),
      progress_(std::make_unique<RunProgress>()) {
    chain_.setprogress(
        [this](const std::string& action, int done, int total) { return report(action, done, total); });
    const fs::path ui = utils::pycodedir({"plisset.glade"});
    builder_ = gtk_builder_new();
    // The UI file names its own translation domain (<interface domain="folvane">). Setting
    // it here as well must be avoided: GTK 3 keeps a pointer to the builder's domain while
    // it parses, the file's domain attribute frees and replaces that string, and GTK then
    // restores the freed pointer at the end of the parse.
    GError* error = nullptr;
    if (!gtk_builder_add_from_file(builder_, ui.c_str(), &error)) {
        std::string message = fmt::format("{}: {}", ui.string(), error->message);
        g_error_free(error);
        g_object_unref(builder_);
        throw FileNotFoundError(message);
    }
    const std::pair<const char*, GCallback> callbacks[] = {
        {"onSelectOutputClicked", G_CALLBACK(handler<&Finisher::onSelectOutputClicked>)},
        {"onProcessClicked", G_CALLBACK(handler<&Finisher::onProcessClicked>)},
        {"onCloseClicked", G_CALLBACK(handler<&Finisher::onCloseClicked>)},
        {"onDestroy", G_CALLBACK(handler<&Finisher::onDestroy>)},
        {"onCancelClicked", G_CALLBACK(handler<&Finisher::onCancelClicked>)},
        {"onInputChanged", G_CALLBACK(handler<&Finisher::onInputChanged>)},
        {"onActionToggled", G_CALLBACK(handler<&Finisher::onActionToggled>)},
        {"onHelpClicked", G_CALLBACK(handler<&Finisher::onHelpClicked>)},
        {"onAboutClicked", G_CALLBACK(handler<&Finisher::onAboutClicked>)},
        {"onResultResponse", G_CALLBACK(responsehandler)},
        {"onDeleteEvent", G_CALLBACK(deletehandler)},
    };
    for (const auto& [name, callback] : callbacks) gtk_builder_add_callback_symbol(builder_, name, callback);
    gtk_builder_connect_signals(builder_, this);

    window_ = widget("plisset");
    if (!window_) {
        g_object_unref(builder_);
        throw ValueError(fmt::format("{}: no window with the id plisset", ui.string()));
    }
    g_signal_connect(window_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
                         return static_cast<Finisher*>(self)->keysduringrun(event);
                     }),
                     this);
    // PDFs dropped anywhere on the window become the input.
    gtk_drag_dest_set(window_, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_dest_add_uri_targets(window_);
    g_signal_connect(window_, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, int, int, GtkSelectionData* data, guint, guint,
                                    gpointer self) {
                         std::vector<std::string> uris;
                         if (gchar** list = gtk_selection_data_get_uris(data)) {
                             for (gchar** u = list; *u; ++u) uris.emplace_back(*u);
                             g_strfreev(list);
                         }
                         static_cast<Finisher*>(self)->droppeduris(uris);
                     }),
                     this);

    if (options_.input) {
        gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(widget("fp_input")), fs::absolute(*options_.input).c_str());
        setoutput(proposedoutput(fs::absolute(*options_.input)), true);
    }
    loadstate();
    updatesensitivity();
    gtk_widget_show_all(window_);
    if (options_.runloop && g_getenv("PLISSET_QUIT_WHEN_SHOWN")) {
        // Start-up timing: leave as soon as the window has been drawn once.
        g_signal_connect(window_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean {
                             g_idle_add(+[](gpointer) -> gboolean {
                                 gtk_main_quit();
                                 return G_SOURCE_REMOVE;
                             }, nullptr);
                             return FALSE;
                         }), nullptr);
    }
    if (options_.runloop) gtk_main();
}

Finisher::~Finisher() {
    // Release a worker waiting for the main thread, and stop it at the next action.
    cancel_ = true;
    // This has to come before the join. A worker blocked in link_.call() waits for the main
    // thread, which is busy here and could not serve it, so joining first would hang. Closing also
    // makes jobs still queued skip their function, which matters because those functions use this
    // object.
    link_.close();
    if (worker_.joinable()) worker_.join();
    if (pulse_) g_source_remove(pulse_);
    help_.reset();
    if (window_) {
        // The window may already be gone (destroyed by the user); only a live one is ours to destroy.
        g_signal_handlers_disconnect_by_data(window_, this);
        if (GTK_IS_WIDGET(window_)) gtk_widget_destroy(window_);
    }
    if (builder_) g_object_unref(builder_);
}

// Gives null for an unknown id and for an object that is not a widget. The pointer is borrowed
// from the builder, so callers must not unref it.
GtkWidget* Finisher::widget(const char* id) const {
    GObject* obj = gtk_builder_get_object(builder_, id);
    return obj && GTK_IS_WIDGET(obj) ? GTK_WIDGET(obj) : nullptr;
}

void Finisher::show_error(const std::string& message) { chain_.show_error(message); }

std::string Finisher::runningaction() {
    std::lock_guard lock(progress_->mutex);
    return progress_->action;
}

void Finisher::reporterror(const std::string& message) {
    log()->error("{}", message);
    // Before the first action runs, the run is only being checked.
    const std::string action = chain_.checking() || link_.onmainthread() ? std::string() : runningaction();
    showerror(action, action.empty() ? _("The run did not start: nothing was written.")
                                     : fmt::format(fmt::runtime(_("{0} stopped: nothing was written.")), action),
              message);
}

void Finisher::showerror(const std::string& action, const std::string& summary, const std::string& detail) {
    link_.call([&] {
        GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                                   GTK_BUTTONS_OK, "%s", summary.c_str());
        const std::string title = action.empty() ? "Plisset" : "Plisset: " + action;
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
    });
}

void Finisher::setoutput(const fs::path& path, bool proposed) {
    output_ = path;
    outputproposed_ = proposed;
    // A name the user chose belongs to the input chosen at that moment.
    outputfor_ = proposed ? std::nullopt : filechooserval("fp_input");
    gtk_widget_set_sensitive(widget("btn_process"), TRUE);
    if (GtkWidget* label = widget("l_output")) gtk_label_set_text(GTK_LABEL(label), path.c_str());
}

void Finisher::inputchosen(const fs::path& input) {
    // The output follows the input, unless the user chose it for this very input: an
    // output kept from another book would be overwritten with this one's result.
    if (!output_ || outputproposed_ || !outputfor_ || *outputfor_ != input) setoutput(proposedoutput(input), true);
}

// Drops just the last extension: "/a/thesis.v2.pdf" becomes "/a/thesis.v2-finished.pdf". The
// result lies in the input's directory and always ends in .pdf, whatever the input was called.
fs::path Finisher::proposedoutput(const fs::path& input) {
    return input.parent_path() / (input.stem().string() + "-finished.pdf");
}

void Finisher::onInputChanged(GtkWidget*) {
    if (auto input = filechooserval("fp_input")) inputchosen(*input);
}

bool Finisher::droppeduris(const std::vector<std::string>& uris) {
    for (const auto& uri : uris) {
        gchar* name = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
        if (!name) continue;
        const fs::path file(name);
        g_free(name);
        if (!ispdfname(file)) continue;
        gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(widget("fp_input")), file.c_str());
        inputchosen(file);
        return true;
    }
    return false;
}

void Finisher::onSelectOutputClicked(GtkWidget*) {
    const std::string title = _("Select output file");
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SAVE, _("_Cancel").c_str(),
        GTK_RESPONSE_CANCEL, _("_Save").c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // Start beside the input, with the name that would be used now.
    const auto input = filechooserval("fp_input");
    const std::optional<fs::path> start = output_ ? output_ : input ? std::optional(proposedoutput(*input)) : std::nullopt;
    if (start) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start->parent_path().c_str());
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), start->filename().c_str());
    }
    std::optional<fs::path> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = fs::path(name);
            g_free(name);
        }
    }
    gtk_widget_destroy(dialog);
    if (!chosen) return;
    std::error_code ec;
    if (input && fs::equivalent(*input, *chosen, ec)) {
        showerror({}, _("The output cannot be the input."),
                  fmt::format(fmt::runtime(_("{0}: this is the input file; choose another output file so that the "
                                             "input is kept")),
                              chosen->string()));
        return;
    }
    setoutput(*chosen);
    if (!pdf::haspdfext(*chosen))
        show_error(_("The output file needs a .pdf extension; the file will be written as named."));
}

// Empty both when the widget does not exist and when nothing is selected, so callers have one case
// to handle. The name GTK returns belongs to the caller and is freed here once copied.
std::optional<fs::path> Finisher::filechooserval(const char* id) const {
    GtkWidget* w = widget(id);
    if (!w) return std::nullopt;
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(w));
    if (!name) return std::nullopt;
    fs::path p(name);
    g_free(name);
    return p;
}

// Components run from 0 to 1, and the alpha value is dropped.
std::array<double, 3> Finisher::colourval(const char* id) const {
    GdkRGBA rgba{};
    gtk_color_chooser_get_rgba(GTK_COLOR_CHOOSER(widget(id)), &rgba);
    return {rgba.red, rgba.green, rgba.blue};
}

// Rounds to the nearest whole step: 0.5 * 255 = 127.5 becomes 128, where a plain cast would give
// 127. The ends map exactly, 0 to 0 and 1 to 255.
std::array<int, 3> Finisher::colour255(const char* id) const {
    const auto c = colourval(id);
    return {int(std::lround(c[0] * 255)), int(std::lround(c[1] * 255)), int(std::lround(c[2] * 255))};
}

std::string Finisher::sheettext() const {
    return gtk_entry_get_text(GTK_ENTRY(gtk_bin_get_child(GTK_BIN(widget("ecb_sheetSize")))));
}

std::vector<std::pair<std::string, pdf::Action>> Finisher::tickedactions() {
    using pdf::FinishingChain;
    auto text = [this](const char* id) { return widgetText(id, widget(id)); };
    auto ticked = [this](const char* id) { return widgetBool(id, widget(id)); };
    auto number = [this](const char* id) { return widgetNumber(id, widget(id)); };
    // The press driver and the diff report through doError; its dialog is shown on
    // the main thread over the window while the worker waits for it, titled after the
    // action that speaks.
    auto reporter = [this](const std::string& action) -> ErrorReporter {
        return [this, action](const std::string& text, const ErrorOptions& opts) {
            reported_ = true;
            ErrorOptions titled = opts;
            if (!titled.title) titled.title = "Plisset: " + action;
            link_.call([&] { doErrorOver(GTK_WINDOW(window_), text, titled); });
        };
    };

    // Every value is read here, on the main thread; the actions only use copies.
    std::vector<std::pair<std::string, pdf::Action>> actions;
    if (ticked("c_watermark")) actions.emplace_back(_("Watermark"), pdf::watermarkaction(filechooserval("fp_watermark")));
    if (ticked("c_overlay"))
        actions.emplace_back(_("Overlay"), pdf::overlayaction({.mirrored = ticked("c_mirrored")}));
    if (ticked("c_format"))
        actions.emplace_back(_("Format"), pdf::formataction({.format = text("ecb_outputFormat"),
                                                             .spotcolor = colourval("col_spotColor"),
                                                             .spottolerance = number("s_spotColorTolerance"),
                                                             .scaletofit = ticked("c_scaleToFit"),
                                                             .sheetsize = sheettext()},
                                                            reporter(_("Format"))));
    if (ticked("c_repaginate"))
        actions.emplace_back(_("Repaginate"),
                             pdf::repaginateaction({.pagesperside = text("ecb_pagesPerSpread"),
                                                    .sheetsize = sheettext(),
                                                    .sheetspersignature = int(number("s_sheetsPerSignature")),
                                                    .foldcutmargin = number("s_foldCutMargin"),
                                                    .cropmarks = ticked("c_cropmarks"),
                                                    .rtl = ticked("c_RTL"),
                                                    .foldfirst = ticked("c_foldFirst"),
                                                    .scaletofit = ticked("c_scaleToFit")},
                                                   reporter(_("Repaginate"))));
    if (ticked("c_diff"))
        actions.emplace_back(_("Diff"), pdf::diffaction({.base = filechooserval("fp_compare"),
                                                         .color = colour255("col_ndiffColor"),
                                                         .oldcolor = colour255("col_odiffColor"),
                                                         .onlydiffs = ticked("c_onlyDiffs"),
                                                         .limit = int(number("s_diffpages"))},
                                                        reporter(_("Diff"))));
    return actions;
}

void Finisher::onProcessClicked(GtkWidget*) {
    if (running_) return;
    auto actions = tickedactions();
    cancel_ = false;
    stoppedreported_ = false;
    {
        std::lock_guard lock(progress_->mutex);
        progress_->action.clear();
    }
    tmpbefore_ = filesin(chain_.tmpdir());
    // Set before the worker starts, which alone reads it.
    chain_.password = gtk_entry_get_text(GTK_ENTRY(widget("t_password")));
    setbusy(true);
    worker_ = std::thread(&Finisher::work, this, filechooserval("fp_input"), output_.value_or(fs::path()),
                          std::move(actions));
}

// The worker thread. Touches no widget: what it has to say goes through link_.
void Finisher::work(std::optional<fs::path> input, fs::path output,
                    std::vector<std::pair<std::string, pdf::Action>> actions) {
    std::vector<pdf::Action> steps;
    for (size_t i = 0; i < actions.size(); ++i) {
        steps.emplace_back([this, i, n = actions.size(), name = actions[i].first, action = actions[i].second](
                            pdf::FinishingChain& chain, const fs::path& in, const fs::path& out) {
            if (cancel_) throw RunCancelled();
            {
                std::lock_guard lock(progress_->mutex);
                progress_->action = name;
                progress_->index = i;
                progress_->count = n;
                progress_->done = progress_->total = 0;
            }
            reported_ = false;
            // Show the action as it starts; page counts follow as the action reports them.
            link_.post([this] {
                std::lock_guard lock(progress_->mutex);
                gtk_label_set_text(GTK_LABEL(widget("l_progress")),
                                   fmt::format(fmt::runtime(_("{0} (step {1} of {2})")), progress_->action,
                                               progress_->index + 1, progress_->count)
                                       .c_str());
                gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(widget("pb_progress")),
                                              double(progress_->index) / double(progress_->count));
            });
            action(chain, in, out);
            if (cancel_) throw RunCancelled();
            if (reported_ && !chain.errored()) {
                stoppedreported_ = true;
                throw AlreadyReported();
            }
        });
        // Checking the settings is not a step of the run: no progress for it.
        steps.back().check = actions[i].second.check;
    }

    RunOutcome outcome;
    notice_.clear();
    // The chain may wrap what an action throws (adding the file name), so how the run
    // stopped is told by these flags, not by the kind of exception that arrives here.
    try {
        if (auto saved = chain_.process(input, output, steps)) {
            outcome.kind = RunOutcome::Saved;
            outcome.output = *saved;
            try {
                outcome.pages = pdf::PdfDocument::open(saved->string()).pages().size();
            } catch (const std::exception& e) {
                log()->warn("counting the pages of {}: {}", saved->string(), e.what());
            }
        } else if (!notice_.empty() && !chain_.errored()) {
            outcome.kind = RunOutcome::NothingWritten;
            outcome.message = notice_;
        }
        outcome.warnings = chain_.warnings();
    } catch (const std::exception& e) {
        if (cancel_) outcome.kind = RunOutcome::Cancelled;
        else if (stoppedreported_) outcome.kind = RunOutcome::Reported;
        else outcome.kind = RunOutcome::Failed;
        outcome.message = e.what();
    }
    {
        std::lock_guard lock(progress_->mutex);
        outcome.pagesdone = progress_->done;
        outcome.action = progress_->action;
    }
    link_.post([this, outcome] { finished(outcome); });
}

void Finisher::finished(RunOutcome outcome) {
    if (worker_.joinable()) worker_.join();
    setbusy(false);
    last_ = outcome;
    switch (outcome.kind) {
    case RunOutcome::Saved: {
        const std::string name = outcome.output.filename().string();
        showresult(outcome.warnings.empty() ? GTK_MESSAGE_INFO : GTK_MESSAGE_WARNING,
                   outcome.pages == 1 ? fmt::format(fmt::runtime(_("Saved {0} (1 page)")), name)
                                      : fmt::format(fmt::runtime(_("Saved {0} ({1} pages)")), name, outcome.pages),
                   true, outcome.warnings);
        open(outcome.output);
        savestate();
        break;
    }
    case RunOutcome::NothingWritten:
        showresult(GTK_MESSAGE_INFO, outcome.message, false, outcome.warnings);
        break;
    case RunOutcome::Cancelled: {
        // Whatever the run left in the temporary directory is half done; nothing was moved.
        std::error_code ec;
        for (const auto& file : filesin(chain_.tmpdir()))
            if (!tmpbefore_.contains(file)) fs::remove_all(file, ec);
        chain_.tmp_file_1.clear();
        chain_.tmp_file_2.clear();
        showresult(GTK_MESSAGE_INFO, _("Cancelled: no file was written."), false);
        break;
    }
    case RunOutcome::Failed:
        // An unreadable PDF or a library failure ends the run; the window stays usable.
        std::cerr << "plisset: " << outcome.message << std::endl;
        log()->error("run failed: {}", outcome.message);
        if (!closing_)
            showerror(outcome.action,
                      outcome.action.empty()
                          ? _("The file could not be finished: nothing was written.")
                          : fmt::format(fmt::runtime(_("{0} could not finish the file: nothing was written.")),
                                        outcome.action),
                      outcome.message);
        break;
    case RunOutcome::Reported:
        break;
    }
    if (closing_) quit();
}

void Finisher::setbusy(bool busy) {
    running_ = busy;
    gtk_widget_set_sensitive(widget("btn_process"), !busy && output_);
    // The settings cannot change during a run, yet keep their looks, so that the
    // options of the unticked actions still stand out in grey: the pointer goes to the
    // box above them, and keys that would reach them are held back (keysduringrun).
    gtk_event_box_set_above_child(GTK_EVENT_BOX(widget("eb_settings")), busy);
    GtkWidget* box = widget("box_progress");
    if (busy) {
        gtk_widget_hide(widget("ib_result"));
        gtk_label_set_text(GTK_LABEL(widget("l_progress")), _("Starting…").c_str());
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(widget("pb_progress")), 0);
        gtk_widget_set_sensitive(widget("btn_cancel"), TRUE);
        gtk_widget_show(box);
        gtk_widget_grab_focus(widget("btn_cancel"));
        // A sign of life while an action runs without reporting pages.
        pulse_ = g_timeout_add(
            150,
            +[](gpointer self) -> gboolean {
                auto* me = static_cast<Finisher*>(self);
                std::lock_guard lock(me->progress_->mutex);
                if (me->progress_->total == 0) gtk_progress_bar_pulse(GTK_PROGRESS_BAR(me->widget("pb_progress")));
                return G_SOURCE_CONTINUE;
            },
            this);
    } else {
        gtk_widget_hide(box);
        if (pulse_) g_source_remove(pulse_);
        pulse_ = 0;
    }
    fitheight();
}

PageProgress Finisher::pageprogress() {
    return [this](int done, int total) { return report({}, done, total); };
}

bool Finisher::report(const std::string& action, int done, int total) {
    std::lock_guard lock(progress_->mutex);
    if (!action.empty()) progress_->action = action;
    progress_->done = done;
    progress_->total = total;
    // One window update at a time: pages finish faster than the window needs them,
    // and the update shows the latest figures when it runs.
    if (!progress_->posted) {
        progress_->posted = true;
        link_.post([this] {
            std::lock_guard lock(progress_->mutex);
            progress_->posted = false;
            // After Cancel the row says so until the action stops at its next page.
            if (progress_->total <= 0 || cancel_) return;
            gtk_label_set_text(GTK_LABEL(widget("l_progress")),
                               fmt::format(fmt::runtime(_("{0}: page {1} of {2}")), progress_->action,
                                           progress_->done, progress_->total)
                                   .c_str());
            const double part = double(progress_->done) / double(progress_->total);
            gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(widget("pb_progress")),
                                          (double(progress_->index) + part) / double(progress_->count));
        });
    }
    return !cancel_;
}

void Finisher::showresult(GtkMessageType type, const std::string& text, bool withfile,
                          const std::vector<std::string>& warnings) {
    GtkWidget* bar = widget("ib_result");
    gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), type);
    gtk_label_set_text(GTK_LABEL(widget("l_result")), text.c_str());
    // The warnings stay folded away under one line that says how many there are.
    GtkWidget* expander = widget("exp_warnings");
    std::string all;
    for (const auto& w : warnings) all += (all.empty() ? "" : "\n") + w;
    gtk_label_set_text(GTK_LABEL(widget("l_warnings")), all.c_str());
    const std::string title = fmt::format(fmt::runtime(_("_Warnings ({0})")), warnings.size());
    gtk_expander_set_label(GTK_EXPANDER(expander), title.c_str());
    gtk_expander_set_expanded(GTK_EXPANDER(expander), FALSE);
    gtk_widget_set_visible(expander, !warnings.empty());
    gtk_info_bar_set_response_sensitive(GTK_INFO_BAR(bar), responseOpen, withfile);
    gtk_info_bar_set_response_sensitive(GTK_INFO_BAR(bar), responseShowFolder, withfile);
    gtk_widget_set_visible(widget("btn_open"), withfile);
    gtk_widget_set_visible(widget("btn_showFolder"), withfile);
    gtk_widget_show(bar);
}

namespace {

// The desktop's application for a content type, never this program itself (its desktop
// file may claim PDFs): the default one, else the first other that takes the type.
GAppInfo* defaultapp(const std::string& type) {
    auto ours = [](GAppInfo* app) {
        const char* id = g_app_info_get_id(app);
        return id && std::string_view(id).starts_with("plisset");
    };
    if (GAppInfo* app = g_app_info_get_default_for_type(type.c_str(), FALSE)) {
        if (!ours(app)) return app;
        g_object_unref(app);
    }
    GAppInfo* found = nullptr;
    GList* all = g_app_info_get_all_for_type(type.c_str());
    for (GList* l = all; l && !found; l = l->next)
        if (!ours(G_APP_INFO(l->data))) found = G_APP_INFO(g_object_ref(l->data));
    g_list_free_full(all, g_object_unref);
    return found;
}

}  // namespace

void Finisher::open(const fs::path& path) {
    if (options_.opener) {
        options_.opener(path);
        return;
    }
    // Said in the bar, so that the result does not seem lost; its warnings stay.
    auto sayinbar = [this](const std::string& text) {
        const std::string before = gtk_label_get_text(GTK_LABEL(widget("l_result")));
        gtk_info_bar_set_message_type(GTK_INFO_BAR(widget("ib_result")), GTK_MESSAGE_WARNING);
        gtk_label_set_text(GTK_LABEL(widget("l_result")), (before + "\n" + text).c_str());
    };
    GError* error = nullptr;
    if (options_.opencommand.empty()) {
        const bool folder = fs::is_directory(path);
        GAppInfo* app = defaultapp(folder ? "inode/directory" : options_.viewertype);
        if (!app) {
            log()->warn("no application for {}", path.string());
            sayinbar(folder ? _("No file manager is set up on this desktop.")
                            : _("No PDF viewer is set up on this desktop: open the file with one of your choice."));
            return;
        }
        GFile* file = g_file_new_for_path(path.c_str());
        GList files{file, nullptr, nullptr};
        // Started, not waited for: a viewer may stay open for as long as the user reads.
        const bool started = g_app_info_launch(app, &files, nullptr, &error);
        const std::string name = g_app_info_get_name(app);
        g_object_unref(file);
        g_object_unref(app);
        if (started) return;
        const std::string why = error ? error->message : "";
        if (error) g_error_free(error);
        log()->warn("cannot start {}: {}", name, why);
        sayinbar(fmt::format(fmt::runtime(_("No viewer could be started: {0}")), why));
        return;
    }
    std::vector<std::string> args = options_.opencommand;
    args.push_back(path.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
        const std::string why = error ? error->message : "";
        if (error) g_error_free(error);
        log()->warn("cannot start {}: {}", args.front(), why);
        sayinbar(fmt::format(fmt::runtime(_("No viewer could be started: {0}")), why));
    }
}

void Finisher::onResultResponse(GtkWidget* bar, int response) {
    if (response == responseOpen && last_) open(last_->output);
    else if (response == responseShowFolder && last_) open(last_->output.parent_path());
    else {
        gtk_widget_hide(bar);
        fitheight();
    }
}

void Finisher::fitheight() {
    // A window keeps the height it once grew to: ask for the least, and GTK gives the
    // height its rows need now.
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    gtk_window_resize(GTK_WINDOW(window_), width, 1);
}

bool Finisher::keysduringrun(const GdkEventKey* event) {
    if (!running_) return false;
    // Moving the focus stays possible; a mnemonic (Alt) or a key for a setting is held back.
    if (event->keyval == GDK_KEY_Tab || event->keyval == GDK_KEY_ISO_Left_Tab) return false;
    if (event->state & GDK_MOD1_MASK) return true;
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window_));
    return focus && gtk_widget_is_ancestor(focus, widget("eb_settings"));
}

// Only makes the request. The run goes on until the worker next looks at cancel_, and the window
// stays busy until finished() has run.
void Finisher::onCancelClicked(GtkWidget* button) {
    cancel_ = true;
    gtk_widget_set_sensitive(button, FALSE);
    gtk_label_set_text(GTK_LABEL(widget("l_progress")), _("Cancelling…").c_str());
}

// gtk_dialog_run spins its own main loop, so posted work, finished() included, can run while the
// question is open. Callers must therefore test running_ again afterwards. Closing the dialog
// without a choice counts as keep working.
bool Finisher::askstop() {
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_NONE, "%s",
                                               _("The file is still being processed.").c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             _("Stop processing and close the window? Nothing will be written.").c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), _("_Keep Working").c_str(), GTK_RESPONSE_CANCEL,
                           _("_Stop and Close").c_str(), GTK_RESPONSE_OK, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    const bool stop = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
    gtk_widget_destroy(dialog);
    return stop;
}

void Finisher::onCloseClicked(GtkWidget*) {
    if (running_) {
        if (!askstop()) return;
        // The run may have ended while the question was open; if not, the window goes
        // as soon as it has stopped.
        if (running_) {
            closing_ = true;
            // Passes the Cancel button itself, since that handler disables the widget it is given.
            onCancelClicked(widget("btn_cancel"));
            return;
        }
    }
    quit();
}

bool Finisher::onDeleteEvent(GtkWidget*) {
    if (!running_) return false;
    // If the run ends while the question is open, this call goes straight to quit(), which hides
    // the window; returning true is still right, as the destructor destroys it later.
    onCloseClicked(nullptr);
    return true;  // the window goes when the run has stopped
}

// Hides the window instead of destroying it; that is left to the destructor, which runs after
// gtk_main has returned.
void Finisher::quit() {
    closing_ = true;
    if (window_) gtk_widget_hide(window_);
    // quit() and onDestroy() share loopended_, so the loop is ended once even when both run. The
    // level test leaves out the call when no main loop is running.
    if (!loopended_ && options_.runloop && gtk_main_level() > 0) {
        loopended_ = true;
        gtk_main_quit();
    }
}

void Finisher::onDestroy(GtkWidget* window) {
    if (window) window_ = nullptr;  // GTK destroys it; nothing left for us to destroy
    // A worker still running stops at its next check; the destructor then joins it.
    cancel_ = true;
    closing_ = true;
    if (!loopended_ && options_.runloop && gtk_main_level() > 0) {
        loopended_ = true;
        gtk_main_quit();
    }
}

// ---- what the user set up, remembered from one session to the next ----

namespace {

// The widgets whose values are remembered, read and written by the prefix of their id.
constexpr const char* rememberedwidgets[] = {
    "c_watermark",     "c_overlay",      "c_format",      "c_repaginate",         "c_diff",
    "c_mirrored",      "ecb_outputFormat", "col_spotColor", "s_spotColorTolerance", "c_scaleToFit",
    "ecb_pagesPerSpread", "ecb_sheetSize", "s_sheetsPerSignature", "s_foldCutMargin", "c_cropmarks",
    "c_RTL",           "c_foldFirst",    "col_ndiffColor", "col_odiffColor",       "c_onlyDiffs",
    "s_diffpages",
};
constexpr const char* stategroup = "plisset";

}  // namespace

fs::path Finisher::statefile() {
    const char* xdg = std::getenv("XDG_STATE_HOME");
    fs::path base;
    if (xdg && *xdg && fs::path(xdg).is_absolute()) base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home) base = fs::path(home) / ".local" / "state";
    else return {};
    return base / "folvane" / "plisset.ini";
}

void Finisher::loadstate() {
    const fs::path file = statefile();
    GKeyFile* keys = g_key_file_new();
    // A missing or damaged file is as good as none: the window starts with its defaults.
    if (file.empty() || !g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
        g_key_file_free(keys);
        return;
    }
    auto get = [keys](const char* key) -> std::optional<std::string> {
        gchar* value = g_key_file_get_string(keys, stategroup, key, nullptr);
        if (!value) return std::nullopt;
        std::string text = value;
        g_free(value);
        return text;
    };
    for (const char* id : rememberedwidgets)
        if (auto value = get(id)) {
            try {
                setWidgetVal(id, widget(id), *value);
            } catch (const std::exception& e) {
                log()->warn("{}: {}", file.string(), e.what());
            }
        }
    std::error_code ec;
    for (const char* id : {"fp_watermark", "fp_compare"})
        if (auto value = get(id); value && fs::is_regular_file(*value, ec))
            gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(widget(id)), value->c_str());
    if (auto folder = get("inputfolder"); folder && !options_.input && fs::is_directory(*folder, ec))
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(widget("fp_input")), folder->c_str());
    g_key_file_free(keys);
}

void Finisher::savestate() {
    const fs::path file = statefile();
    if (file.empty()) return;
    GKeyFile* keys = g_key_file_new();
    for (const char* id : rememberedwidgets)
        g_key_file_set_string(keys, stategroup, id, valueText(getWidgetVal(id, widget(id))).c_str());
    for (const char* id : {"fp_watermark", "fp_compare"})
        if (auto chosen = filechooserval(id)) g_key_file_set_string(keys, stategroup, id, chosen->c_str());
    if (auto input = filechooserval("fp_input"))
        g_key_file_set_string(keys, stategroup, "inputfolder", input->parent_path().c_str());
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    // Written to a new file and renamed into place: the last state, or the new one, never half.
    GError* error = nullptr;
    if (!g_key_file_save_to_file(keys, file.c_str(), &error)) {
        log()->warn("{}", error ? error->message : file.string());
        if (error) g_error_free(error);
    }
    g_key_file_free(keys);
}

void Finisher::onActionToggled(GtkWidget*) { updatesensitivity(); }

void Finisher::updatesensitivity() {
    auto ticked = [this](const char* id) { return widgetBool(id, widget(id)); };
    const bool format = ticked("c_format");
    const bool spot = format && widgetText("ecb_outputFormat", widget("ecb_outputFormat")) == "Spot";
    // The options of an action are only open to change while it is ticked. Scale to
    // fit serves Repaginate as well, so either keeps it open.
    const std::pair<const char*, bool> groups[] = {
        {"grid_watermark", ticked("c_watermark")}, {"box_overlay", ticked("c_overlay")},
        {"grid_format", format},                   {"grid_repaginate", ticked("c_repaginate")},
        {"grid_diff", ticked("c_diff")},
    };
    for (const auto& [id, on] : groups) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget(id)));
        for (GList* c = children; c; c = c->next) gtk_widget_set_sensitive(GTK_WIDGET(c->data), on);
        g_list_free(children);
    }
    // Scale to fit and the sheet it fits onto serve Format as well.
    const bool repaginate = ticked("c_repaginate");
    gtk_widget_set_sensitive(widget("c_scaleToFit"), format || repaginate);
    const bool sheet = repaginate || (format && ticked("c_scaleToFit"));
    for (const char* id : {"l_sheetSize", "ecb_sheetSize"}) gtk_widget_set_sensitive(widget(id), sheet);
    for (const char* id : {"l_spotColor", "col_spotColor", "l_spotColorTolerance", "s_spotColorTolerance"})
        gtk_widget_set_sensitive(widget(id), spot);
}

void Finisher::onHelpClicked(GtkWidget*) {
    if (!help_) help_ = std::make_unique<HelpTextViewWindow>();
    help_->show(_("Plisset finishes a typeset PDF for printing or for review.\n\n"
                  "1. Choose the input PDF. The output is proposed beside it as NAME-finished.pdf; "
                  "Output file... chooses another name.\n"
                  "2. Tick the actions to run. They always run in this order, each on the result of the one "
                  "before:\n"
                  "   Watermark: draws the first page of another PDF beneath every page.\n"
                  "   Overlay: stacks all pages (or the odd and the even pages) onto one blank page.\n"
                  "   Format: converts all colours for screen, digital (sRGB), CMYK, greyscale or black and one "
                  "spot colour.\n"
                  "   Repaginate: imposes the pages onto larger sheets in folded signatures.\n"
                  "   Diff: marks what differs from another PDF: new text in one colour, old text in the other.\n"
                  "3. Press Process. The window shows which action is running; Cancel stops it and writes "
                  "nothing. When it is done the result is opened in your PDF viewer.\n\n"
                  "Keys: Return processes, Ctrl+W or Ctrl+Q closes the window, F1 shows this help."),
                GTK_WINDOW(window_));
}

void Finisher::onAboutClicked(GtkWidget*) {
    const std::string comments = _("Finishes typeset PDFs for printing and for review.");
    const std::string licence =
        _("Copyright 2027 Nembra. All rights reserved.\n\n"
          "The terms under which this program may be used and passed on are given by Nembra; "
          "ask {0}.\n\n"
          "The ICC profiles it ships come with their own licences (Zlib and others), listed "
          "in the package's copyright file.");
    const std::string support = supportaddress();
    const std::string licencetext = fmt::format(fmt::runtime(licence), support);
    const std::string website = "mailto:" + support;
    const char* authors[] = {"Nembra", nullptr};
    const char* credits[] = {"qpdf", "Poppler", "GTK", "LittleCMS", "libjpeg-turbo", "OpenJPEG", "zlib", nullptr};
    gtk_show_about_dialog(GTK_WINDOW(window_), "program-name", "Plisset", "version", VersionStr, "comments",
                          comments.c_str(), "logo-icon-name", "plisset", "copyright", "© 2027 Nembra",
                          "license-type", GTK_LICENSE_CUSTOM, "license", licencetext.c_str(), "wrap-license", TRUE,
                          "website", website.c_str(), "website-label", support.c_str(), "authors", authors, nullptr);
    // GTK keeps one About box per window and shows it again; its credits are added once.
    auto* about = static_cast<GtkAboutDialog*>(g_object_get_data(G_OBJECT(window_), "gtk-about-dialog"));
    if (about && !g_object_get_data(G_OBJECT(about), "folvane-credits")) {
        gtk_about_dialog_add_credit_section(about, _("Built on").c_str(), credits);
        g_object_set_data(G_OBJECT(about), "folvane-credits", GINT_TO_POINTER(1));
    }
}

// Returns 0 after a normal end or a help request, 1 when the window cannot be set up and 2 for a
// usage error.
int plisset_main(int argc, char** argv) {
    const bool packaged = utils::ispackaged();
    if (packaged) {
        // Programs we start (the viewer) must find the tools shipped with the package
        // first, and still find the system's own.
        const fs::path bindir = fs::read_symlink("/proc/self/exe").parent_path();
        const char* path = std::getenv("PATH");
        // With bindir /opt/app/bin and PATH /usr/bin the result is /opt/app/bin:/usr/bin. An unset
        // or empty PATH adds no colon, because an empty entry would mean the current directory.
        utils::putenv("PATH", bindir.string() + (path && *path ? ":" + std::string(path) : ""));
        // A packaged program may have to show usage errors in windows, so GTK must be ready before
        // the arguments are parsed.
        gtk_init(&argc, &argv);
    }

    CLI::App app{"Finishes a typeset PDF: watermark, overlay, colour format, imposition and diff.",
                 "plisset"};
    std::string infile;
    app.add_option("infile", infile, "Input PDF file");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help exits 0; every usage error exits 2.
        int status = 0;
        if (!packaged) {
            status = app.exit(e);
        } else {
            // Packaged programs have no console: show what the parser would print.
            std::ostringstream out, err;
            status = app.exit(e, out, err);
            HelpTextViewWindow help;
            if (!out.str().empty()) help.print_message(out.str());
            if (!err.str().empty()) {
                HelpTextViewWindow second;
                second.print_message(err.str());
            }
        }
        // The parser has its own codes for the various errors; they are all folded into 2 here.
        return status == 0 ? 0 : 2;
    }

    // Left until after parsing so that help and usage errors work in a terminal without a display.
    if (!packaged) gtk_init(&argc, &argv);
    // Must come before the Finisher is built, because its constructor can already show translated
    // text.
    utils::setup_i18n(std::nullopt);
    gtk_window_set_default_icon_name("plisset");
    try {
        // The window's whole life passes inside this declaration, as the constructor runs the main
        // loop. An empty infile means none was given and becomes an empty option.
        Finisher finisher({
#ifdef __APPLE__
            .opencommand = {"open"},
#endif
            .input = infile.empty() ? std::nullopt : std::optional<fs::path>(infile)});
    } catch (const std::exception& e) {
        // Catches what the Finisher constructor throws, such as a UI file that cannot be loaded or
        // has no window with the expected id.
        std::cerr << "plisset: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace folvane::gtk
