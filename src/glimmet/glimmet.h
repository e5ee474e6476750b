// The splash launcher: builds a splash window from a UI description file and keeps it
// on screen until it is closed. Image file names in the UI file are relative to the
// resource directory, so they are rewritten into full paths before GtkBuilder sees them
// (GtkBuilder would otherwise take them from the current directory).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

namespace folvane::glimmet {

namespace fs = std::filesystem;

// The id of the window that the UI file must hold.
inline constexpr const char* splash_id = "w_splash";

// Width and height the splash window starts with.
inline constexpr int default_width = 400;
inline constexpr int default_height = 250;

// True for the values of a `name` attribute whose element text is an image file name.
bool is_image_property(std::string_view name);

// Parses UI description XML and, for every element (in document order) whose `name`
// attribute is an image property and which has text, replaces that text by resdir joined
// with it; an absolute file name stays as it is. Answers the tree written back without an
// XML declaration. Throws SyntaxError when the text is not well-formed XML; `origin` names
// the source in that message.
std::string rewrite_images(std::string_view uixml, const fs::path& resdir,
                           std::string_view origin = "UI description");

// Reads a UI description file and rewrites its image names as rewrite_images does.
// Throws FileNotFoundError for a missing or unreadable file, SyntaxError for bad XML.
std::string load_ui(const fs::path& uifile, const fs::path& resdir);

// The directory that image names in a UI file are relative to.
fs::path resource_dir();

// UI description text with its image names rewritten, and the name of its source for
// messages.
struct UiText {
    std::string xml;
    std::string origin;
};

// A splash window built from a UI file: centred, 400 × 250 by default, and its
// destruction ends a running GTK main loop. The window is not shown until show().
class Splash {
public:
    // Throws FileNotFoundError, SyntaxError, or ValueError when GtkBuilder rejects the
    // description or it has no top-level window `w_splash`. Nothing is left on screen
    // after a failure.
    explicit Splash(const fs::path& uifile, const fs::path& resdir = resource_dir());
    // The same from text that load_ui() or rewrite_images() gave.
    explicit Splash(const UiText& ui);
    ~Splash();
    Splash(const Splash&) = delete;
    Splash& operator=(const Splash&) = delete;

    // The window, or nullptr once it has been destroyed.
    GtkWindow* window() const { return window_; }
    // An object of the UI description by id, or nullptr.
    GObject* object(const char* id) const;

    // Shows the window and everything in it. Automatic startup notification is off
    // while it is shown, so showing the splash does not end the launch feedback.
    void show();

private:
    GtkBuilder* builder_ = nullptr;
    GtkWindow* window_ = nullptr;  // weak: cleared when the window is destroyed
};

// The whole launcher after its command line has been read: builds and shows the splash
// and runs the GTK main loop until the window is destroyed. GTK must be initialised.
// Answers the exit status: 0, or 1 after writing the error to standard error.
int run_splash(const fs::path& uifile, const fs::path& resdir = resource_dir());

// The same from text that load_ui() or rewrite_images() gave.
int run_splash(const UiText& ui);

// The program as its command line gives it: without a UI file it ends at once with
// status 0 and shows nothing; otherwise it reads the UI file (so that a bad file is
// reported even without a display), opens the display and runs the splash.
int launch(const std::optional<fs::path>& uifile);

}  // namespace folvane::glimmet
