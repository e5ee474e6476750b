#include "gui/plisset.h"

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "gui/gtkutils.h"
#include "utils/environment.h"
#include "utils/i18n.h"
#include "utils/logging.h"

namespace folvane::gtk {

using utils::_;

namespace {

auto log() { return utils::logger("plisset"); }

// The handlers of the UI file. Each forwards to the Finisher passed as user data
// and keeps exceptions from crossing into GTK.
template <void (Finisher::*Handler)(GtkWidget*)>
void handler(GtkWidget* widget, gpointer self) {
    try {
        (static_cast<Finisher*>(self)->*Handler)(widget);
    } catch (const std::exception& e) {
        std::cerr << "plisset: " << e.what() << std::endl;
    }
}

}  // namespace

Finisher::Finisher(FinisherOptions options)
    : options_(std::move(options)),
      chain_([this](const std::string& message) { reporterror(message); }) {
    if (!options_.opener) options_.opener = [](const fs::path& p) { utils::startfile(p); };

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
    gtk_builder_add_callback_symbol(builder_, "onSelectOutputClicked",
                                    G_CALLBACK(handler<&Finisher::onSelectOutputClicked>));
    gtk_builder_add_callback_symbol(builder_, "onProcessClicked",
                                    G_CALLBACK(handler<&Finisher::onProcessClicked>));
    gtk_builder_add_callback_symbol(builder_, "onCloseClicked",
                                    G_CALLBACK(handler<&Finisher::onCloseClicked>));
    gtk_builder_add_callback_symbol(builder_, "onDestroy", G_CALLBACK(handler<&Finisher::onDestroy>));
    gtk_builder_connect_signals(builder_, this);

    window_ = widget("plisset");
    if (!window_) {
        g_object_unref(builder_);
        throw ValueError(fmt::format("{}: no window with the id plisset", ui.string()));
    }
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
    if (window_) {
        // The window may already be gone (destroyed by the user); only a live one is ours to destroy.
        g_signal_handlers_disconnect_by_data(window_, this);
        if (GTK_IS_WIDGET(window_)) gtk_widget_destroy(window_);
    }
    if (builder_) g_object_unref(builder_);
}

GtkWidget* Finisher::widget(const char* id) const {
    GObject* obj = gtk_builder_get_object(builder_, id);
    return obj && GTK_IS_WIDGET(obj) ? GTK_WIDGET(obj) : nullptr;
}

void Finisher::show_error(const std::string& message) { chain_.show_error(message); }

void Finisher::reporterror(const std::string& message) {
    log()->error("{}", message);
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_OK, "%s", _("Error").c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

void Finisher::setoutput(const fs::path& path) {
    output_ = path;
    gtk_widget_set_sensitive(widget("btn_process"), TRUE);
    if (GtkWidget* label = widget("l_output")) gtk_label_set_text(GTK_LABEL(label), path.c_str());
}

void Finisher::onSelectOutputClicked(GtkWidget*) {
    const std::string title = _("Select output file");
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SAVE, _("_Cancel").c_str(),
        GTK_RESPONSE_CANCEL, _("_Save").c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    std::optional<fs::path> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = fs::path(name);
            g_free(name);
        }
    }
    gtk_widget_destroy(dialog);
    if (!chosen) return;
    setoutput(*chosen);
    if (!pdf::haspdfext(*chosen))
        show_error(_("The output file needs a .pdf extension; the file will be written as named."));
}

std::optional<fs::path> Finisher::filechooserval(const char* id) const {
    GtkWidget* w = widget(id);
    if (!w) return std::nullopt;
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(w));
    if (!name) return std::nullopt;
    fs::path p(name);
    g_free(name);
    return p;
}

std::array<double, 3> Finisher::colourval(const char* id) const {
    GdkRGBA rgba{};
    gtk_color_chooser_get_rgba(GTK_COLOR_CHOOSER(widget(id)), &rgba);
    return {rgba.red, rgba.green, rgba.blue};
}

std::array<int, 3> Finisher::colour255(const char* id) const {
    const auto c = colourval(id);
    return {int(std::lround(c[0] * 255)), int(std::lround(c[1] * 255)), int(std::lround(c[2] * 255))};
}

std::vector<pdf::Action> Finisher::tickedactions() {
    using pdf::FinishingChain;
    auto text = [this](const char* id) { return widgetText(id, widget(id)); };
    auto ticked = [this](const char* id) { return widgetBool(id, widget(id)); };
    auto number = [this](const char* id) { return widgetNumber(id, widget(id)); };
    const ErrorReporter reporter = doErrorReporter();

    // The actions in their fixed order, each with the check button that selects it.
    const std::pair<const char*, pdf::Action> entries[] = {
        {"c_watermark",
         [=, this](FinishingChain& chain, const fs::path& in, const fs::path& out) {
             pdf::_run_watermark(chain, filechooserval("fp_watermark"), in, out);
         }},
        {"c_overlay",
         [=](FinishingChain& chain, const fs::path& in, const fs::path& out) {
             pdf::_run_overlay(chain, in, out, {.mirrored = ticked("c_mirrored")});
         }},
        {"c_format",
         [=, this](FinishingChain& chain, const fs::path& in, const fs::path& out) {
             pdf::_run_procpdf(chain, in, out,
                               {.format = text("ecb_outputFormat"),
                                .spotcolor = colourval("col_spotColor"),
                                .spottolerance = number("s_spotColorTolerance"),
                                .scaletofit = ticked("c_scaleToFit")},
                               reporter);
         }},
        {"c_repaginate",
         [=, this](FinishingChain& chain, const fs::path& in, const fs::path& out) {
             GtkWidget* entry = gtk_bin_get_child(GTK_BIN(widget("ecb_sheetSize")));
             pdf::_run_pdfsig(chain, in, out,
                              {.pagesperside = text("ecb_pagesPerSpread"),
                               .sheetsize = gtk_entry_get_text(GTK_ENTRY(entry)),
                               .sheetspersignature = int(number("s_sheetsPerSignature")),
                               .foldcutmargin = number("s_foldCutMargin"),
                               .cropmarks = ticked("c_cropmarks"),
                               .rtl = ticked("c_RTL"),
                               .foldfirst = ticked("c_foldFirst"),
                               .scaletofit = ticked("c_scaleToFit")},
                              reporter);
         }},
        {"c_diff",
         [=, this](FinishingChain& chain, const fs::path& in, const fs::path& out) {
             pdf::_run_pdfdiff(chain, in, out,
                               {.base = filechooserval("fp_compare"),
                                .color = colour255("col_ndiffColor"),
                                .oldcolor = colour255("col_odiffColor"),
                                .onlydiffs = ticked("c_onlyDiffs"),
                                .limit = int(number("s_diffpages"))},
                               reporter);
         }},
    };
    std::vector<pdf::Action> actions;
    for (const auto& [check, action] : entries)
        if (ticked(check)) actions.push_back(action);
    return actions;
}

void Finisher::onProcessClicked(GtkWidget*) {
    std::optional<fs::path> opened;
    try {
        opened = chain_.process(filechooserval("fp_input"), output_.value_or(fs::path()), tickedactions());
    } catch (const std::exception& e) {
        // An unreadable PDF or a library failure ends the run; the window stays usable.
        std::cerr << "plisset: " << e.what() << std::endl;
        log()->error("run failed: {}", e.what());
        return;
    }
    if (opened) options_.opener(*opened);
}

void Finisher::onCloseClicked(GtkWidget*) { onDestroy(nullptr); }

void Finisher::onDestroy(GtkWidget* window) {
    if (window) window_ = nullptr;  // GTK destroys it; nothing left for us to destroy
    if (!loopended_ && options_.runloop && gtk_main_level() > 0) {
        loopended_ = true;
        gtk_main_quit();
    }
}

int plisset_main(int argc, char** argv) {
    const bool packaged = utils::ispackaged();
    if (packaged) {
        // Programs we start (the viewer) must find the tools shipped with the package
        // first, and still find the system's own.
        const fs::path bindir = fs::read_symlink("/proc/self/exe").parent_path();
        const char* path = std::getenv("PATH");
        utils::putenv("PATH", bindir.string() + (path && *path ? ":" + std::string(path) : ""));
        gtk_init(&argc, &argv);
    }

    CLI::App app{"Finishes a typeset PDF: watermark, overlay, colour format, imposition and diff.",
                 "plisset"};
    std::string infile;
    app.add_option("infile", infile, "Input PDF file");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (!packaged) return app.exit(e);
        // Packaged programs have no console: show what the parser would print.
        std::ostringstream out, err;
        int status = app.exit(e, out, err);
        HelpTextViewWindow help;
        if (!out.str().empty()) help.print_message(out.str());
        if (!err.str().empty()) {
            HelpTextViewWindow second;
            second.print_message(err.str());
        }
        return status;
    }

    if (!packaged) gtk_init(&argc, &argv);
    utils::setup_i18n(std::nullopt);
    try {
        Finisher finisher;
    } catch (const std::exception& e) {
        std::cerr << "plisset: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace folvane::gtk
