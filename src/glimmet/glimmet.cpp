/*
 * Turns a UI description into a splash window and keeps it up until it is closed. load_ui reads
 * the file and rewrite_images makes its image names full paths; the result travels as a UiText to
 * Splash, which hands it to GtkBuilder. Splash holds a window pointer that its destroy handler
 * clears, and the same handler ends the main loop that run_splash started. GTK must be initialised
 * before a Splash is built, which launch does only after the file has been read.
 */
#include "glimmet/glimmet.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "errors.h"
#include "utils/environment.h"
#include "utils/logging.h"

namespace folvane::glimmet {

namespace {

auto log() { return utils::logger("glimmet"); }

// Line and column (both from 1) of a byte offset, for parse error messages.
std::pair<int, int> line_column(std::string_view text, std::ptrdiff_t offset) {
    offset = std::clamp<std::ptrdiff_t>(offset, 0, static_cast<std::ptrdiff_t>(text.size()));
    int line = 1;
    std::size_t start = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(offset); ++i) {
        if (text[i] == '\n') {
            ++line;
            start = i + 1;
        }
    }
    return {line, static_cast<int>(offset - static_cast<std::ptrdiff_t>(start)) + 1};
}

// A null node is of neither type, so this answers false for it; the walker below relies on that
// for elements without children.
bool is_text(const pugi::xml_node& node) {
    return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

}  // namespace

// The match is exact and case-sensitive. A missing name attribute reads as an empty string and so
// matches nothing.
bool is_image_property(std::string_view name) {
    static constexpr std::array<std::string_view, 3> names{"pixbuf", "icon", "logo"};
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string rewrite_images(std::string_view uixml, const fs::path& resdir, std::string_view origin) {
    pugi::xml_document doc;
    // Whitespace-only text is kept so that the text GtkBuilder gets differs from the
    // file only in the rewritten names. As a fragment, text outside the root element is
    // kept too (pugixml would drop it silently) and refused below.
    const auto result = doc.load_buffer(uixml.data(), uixml.size(),
                                        pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_fragment);
    if (!result) {
        const auto [line, column] = line_column(uixml, result.offset);
        throw SyntaxError(fmt::format("{}: not well-formed XML: {} (line {}, column {})", origin,
                                      result.description(), line, column));
    }
    // A document has exactly one root element and no text around it.
    int roots = 0;
    for (auto node = doc.first_child(); node;) {
        // The sibling is fetched first because remove_child below destroys the node it would be
        // reached from.
        const auto next = node.next_sibling();
        if (node.type() == pugi::node_element) {
            ++roots;
        } else if (is_text(node)) {
            if (std::string_view(node.value()).find_first_not_of(" \t\r\n") != std::string_view::npos) {
                throw SyntaxError(fmt::format("{}: not well-formed XML: text outside the root element",
                                              origin));
            }
            doc.remove_child(node);  // white space around the root
        }
        node = next;
    }
    // Empty or blank input is a valid fragment, so it passes the parser and is refused only here.
    if (roots != 1) {
        throw SyntaxError(fmt::format("{}: not well-formed XML: {}", origin,
                                      roots == 0 ? "no root element" : "more than one root element"));
    }

    // Returning true keeps the traversal going; false would end the whole walk, not just skip one
    // element.
    struct Walker : pugi::xml_tree_walker {
        const fs::path* resdir;
        bool for_each(pugi::xml_node& node) override {
            if (node.type() != pugi::node_element || !is_image_property(node.attribute("name").value()))
                return true;
            // The element's own text is what precedes its first child element.
            auto text = node.first_child();
            if (!is_text(text) || *text.value() == '\0') return true;
            // With resdir /r, "a.png" becomes /r/a.png, while "/x/a.png" stays, because the path
            // operator lets an absolute right side replace the left.
            const std::string joined = (*resdir / text.value()).string();
            log()->debug("image {} -> {}", text.value(), joined);
            text.set_value(joined.c_str());
            return true;
        }
    } walker;
    walker.resdir = &resdir;
    doc.traverse(walker);

    std::ostringstream out;
    // Raw format adds no indentation or line breaks of its own, which would come on top of the
    // white space kept by the parse.
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return out.str();
}

std::string load_ui(const fs::path& uifile, const fs::path& resdir) {
    log()->debug("loading {} with images from {}", uifile.string(), resdir.string());
    // With an error_code the file queries do not throw; a query that fails reads as false and so
    // ends in FileNotFoundError too.
    std::error_code ec;
    if (!fs::exists(uifile, ec)) {
        throw FileNotFoundError(fmt::format("UI file not found: {}", uifile.string()));
    }
    std::ifstream in(uifile, std::ios::binary);
    // A directory can be opened as a stream on Linux, so the stream state alone does not prove
    // that there is a file to read.
    if (!fs::is_regular_file(uifile, ec) || !in) {
        throw FileNotFoundError(fmt::format("Cannot read UI file {}", uifile.string()));
    }
    const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw FileNotFoundError(fmt::format("Cannot read UI file {}", uifile.string()));
    return rewrite_images(data, resdir, uifile.string());
}

fs::path resource_dir() { return utils::pycodedir(); }

Splash::Splash(const fs::path& uifile, const fs::path& resdir)
    : Splash(UiText{load_ui(uifile, resdir), uifile.string()}) {}

Splash::Splash(const UiText& ui) {
    builder_ = gtk_builder_new();
    // Any window the description created is destroyed when the splash cannot be made,
    // so a failure leaves nothing behind.
    auto fail = [this](const std::string& message) {
        // No destructor runs for a constructor that throws, so the builder is released here.
        // Windows are destroyed one by one because GTK keeps its own reference to a toplevel,
        // which dropping the builder would not end. The builder's references keep the listed
        // objects valid during the loop.
        GSList* objects = gtk_builder_get_objects(builder_);
        for (GSList* o = objects; o; o = o->next) {
            if (GTK_IS_WINDOW(o->data)) gtk_widget_destroy(GTK_WIDGET(o->data));
        }
        g_slist_free(objects);
        g_object_unref(builder_);
        builder_ = nullptr;
        throw ValueError(message);
    };

    GError* error = nullptr;
    if (!gtk_builder_add_from_string(builder_, ui.xml.c_str(), ui.xml.size(), &error)) {
        // The message is copied before g_error_free releases the text it comes from. fail always
        // throws, so nothing after it runs on a failed build.
        const std::string message = fmt::format("{}: {}", ui.origin, error->message);
        g_error_free(error);
        fail(message);
    }
    GObject* object = gtk_builder_get_object(builder_, splash_id);
    if (!object) {
        fail(fmt::format("{}: no window with id {}", ui.origin, splash_id));
    }
    if (!GTK_IS_WINDOW(object)) {
        fail(fmt::format("{}: the object {} is a {}, not a window", ui.origin, splash_id,
                         G_OBJECT_TYPE_NAME(object)));
    }

    window_ = GTK_WINDOW(object);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_window_set_default_size(window_, default_width, default_height);
    // Clears the pointer whoever destroys the window, so show() and the destructor can test it.
    // The handler holds a raw pointer to this object and must not outlive it.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         static_cast<Splash*>(data)->window_ = nullptr;
                         // Tests build splashes outside a main loop.
                         if (gtk_main_level() > 0) gtk_main_quit();
                     }),
                     this);
}

Splash::~Splash() {
    if (window_) {
        // Disconnected before the destroy, or the handler would run here and quit a main loop that
        // belongs to someone else.
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
    if (builder_) g_object_unref(builder_);
}

GObject* Splash::object(const char* id) const {
    return builder_ ? gtk_builder_get_object(builder_, id) : nullptr;
}

void Splash::show() {
    if (!window_) return;
    // The switch holds for the whole process, so it is turned back on for windows shown later.
    gtk_window_set_auto_startup_notification(FALSE);
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_set_auto_startup_notification(TRUE);
}

namespace {

int failed(const std::exception& e) {
    std::cerr << "glimmet: " << e.what() << std::endl;
    return 1;
}

}  // namespace

int run_splash(const UiText& ui) {
    try {
        Splash splash(ui);
        splash.show();
        // If the window was already destroyed while being shown, its destroy signal has passed and
        // gtk_main would have nothing to end it.
        if (splash.window()) gtk_main();
        return 0;
    } catch (const std::exception& e) {
        return failed(e);
    }
}

int run_splash(const fs::path& uifile, const fs::path& resdir) {
    UiText ui;
    try {
        ui = {load_ui(uifile, resdir), uifile.string()};
    } catch (const std::exception& e) {
        return failed(e);
    }
    return run_splash(ui);
}

int launch(const std::optional<fs::path>& uifile) {
    if (!uifile) return 0;
    UiText ui;
    try {
        ui = {load_ui(*uifile, resource_dir()), uifile->string()};
    } catch (const std::exception& e) {
        return failed(e);
    }
    // Set before GTK starts, since GDK derives the window class from the program name and gets no
    // argument list here.
    g_set_prgname("glimmet");
    // Unlike gtk_init, the checking form returns when there is no display, so the error can be
    // reported with status 1.
    if (!gtk_init_check(nullptr, nullptr)) {
        std::cerr << "glimmet: cannot open the display" << std::endl;
        return 1;
    }
    return run_splash(ui);
}

}  // namespace folvane::glimmet
