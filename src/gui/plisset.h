// The finishing window: one GTK window built from plisset.glade whose Process
// button runs the ticked actions through a FinishingChain, moves the result to
// the chosen output name and opens it in the desktop's PDF viewer.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "finishing/finishing.h"

namespace folvane::gtk {

namespace fs = std::filesystem;

struct FinisherOptions {
    // Run the GTK main loop from the constructor, as the program does. Tests
    // leave it off and drive the window themselves.
    bool runloop = true;
    // Opens the finished file; the desktop's default viewer unless replaced.
    std::function<void(const fs::path&)> opener;
};

class Finisher {
public:
    explicit Finisher(FinisherOptions options = {});
    ~Finisher();
    Finisher(const Finisher&) = delete;
    Finisher& operator=(const Finisher&) = delete;

    // A widget of the UI file by id, looked up each time.
    GtkWidget* widget(const char* id) const;
    GtkWidget* window() const { return window_; }
    pdf::FinishingChain& chain() { return chain_; }
    const std::optional<fs::path>& outputpath() const { return output_; }

    // Shows a modal error box over the window and marks the run as failed.
    void show_error(const std::string& message);

    // Signal handlers, connected by name from the UI file.
    void onSelectOutputClicked(GtkWidget* button);
    void onProcessClicked(GtkWidget* button);
    void onCloseClicked(GtkWidget* button);
    void onDestroy(GtkWidget* window);

    // Sets the output path as the save chooser does, without the dialog.
    void setoutput(const fs::path& path);

private:
    std::optional<fs::path> filechooserval(const char* id) const;
    std::vector<pdf::Action> tickedactions();
    // A colour button's colour: channels in 0..1, and in whole 0..255 steps.
    std::array<double, 3> colourval(const char* id) const;
    std::array<int, 3> colour255(const char* id) const;
    void reporterror(const std::string& message);

    FinisherOptions options_;
    GtkBuilder* builder_ = nullptr;
    GtkWidget* window_ = nullptr;
    pdf::FinishingChain chain_;
    std::optional<fs::path> output_;
    bool loopended_ = false;
};

// The program: parses the command line, builds the window and runs it.
int plisset_main(int argc, char** argv);

}  // namespace folvane::gtk
