// The finishing window: one GTK window built from plisset.glade whose Process
// button runs the ticked actions through a FinishingChain, moves the result to
// the chosen output name and opens it in the desktop's PDF viewer.
//
// The chain runs in a worker thread so that the window stays responsive and can
// show what is running and cancel it. Every GTK call stays on the main thread: the
// widgets are read before the worker starts, and whatever the worker reports goes
// through a MainThreadLink (an error dialog is shown on the main thread while the
// worker waits for the user to close it).
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "finishing/finishing.h"
#include "gui/mainthread.h"
#include "utils/progress.h"

namespace folvane::gtk {

namespace fs = std::filesystem;

class HelpTextViewWindow;

struct FinisherOptions {
    // Run the GTK main loop from the constructor, as the program does. Tests
    // leave it off and drive the window themselves.
    bool runloop = true;
    // Opens the finished file (or its folder) when set; it must return at once.
    std::function<void(const fs::path&)> opener;
    // Otherwise this command, when given, is started with the path appended, without
    // waiting for it; without one the desktop's default application for `viewertype`
    // (for a folder, its file manager) opens it, never plisset itself.
    std::vector<std::string> opencommand;
    std::string viewertype = "application/pdf";
    // The input PDF to start with (the program's command-line argument).
    std::optional<fs::path> input;
};

// How a run ended, as the window shows it.
struct RunOutcome {
    // NothingWritten: the run ended without a file and without a fault ("No differences").
    enum Kind { Saved, NothingWritten, Reported, Failed, Cancelled } kind = Reported;
    fs::path output;
    size_t pages = 0;
    std::string message;                // the failure, for Failed; the notice, for NothingWritten
    std::vector<std::string> warnings;  // what the actions warned about on the way
    int pagesdone = 0;                  // pages the last action had finished when the run ended
    std::string action;                 // the action that ran last, as the window labels it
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
    // A run is in progress (from Process until the window has shown how it ended).
    bool running() const { return running_; }
    // The window was asked to close and has closed (or will as soon as the run stops).
    bool closing() const { return closing_; }
    const std::optional<RunOutcome>& lastoutcome() const { return last_; }

    // Shows a modal error box over the window and marks the run as failed. May be
    // called from the worker: it then waits until the box is closed.
    void show_error(const std::string& message);

    // Signal handlers, connected by name from the UI file.
    void onSelectOutputClicked(GtkWidget* button);
    void onProcessClicked(GtkWidget* button);
    void onCloseClicked(GtkWidget* button);
    void onDestroy(GtkWidget* window);
    void onCancelClicked(GtkWidget* button);
    void onInputChanged(GtkWidget* chooser);
    void onActionToggled(GtkWidget* check);
    void onHelpClicked(GtkWidget* button);
    void onAboutClicked(GtkWidget* button);
    void onResultResponse(GtkWidget* infobar, int response);
    // The window's close button: asks first while a run is going on.
    bool onDeleteEvent(GtkWidget* window);
    // During a run, holds back the keys that would change a setting; true when held.
    bool keysduringrun(const GdkEventKey* event);

    // Sets the output path as the save chooser does, without the dialog.
    void setoutput(const fs::path& path, bool proposed = false);
    // What each action calls after each page it finishes (from its own thread): shows
    // "Format: page 37 of 300" and moves the bar; answers false once cancelled.
    PageProgress pageprogress();
    // Takes the first PDF among dropped URIs as the input; false when there is none.
    bool droppeduris(const std::vector<std::string>& uris);
    // The output name proposed for an input: "<input>-finished.pdf" beside it.
    static fs::path proposedoutput(const fs::path& input);
    // Where the window remembers what the user set up (the last input folder, the
    // watermark and comparison files, the ticked actions and their options):
    // $XDG_STATE_HOME/folvane/plisset.ini, by default under ~/.local/state. Read at
    // start, written after each run that saved a file; it never changes what an action does.
    static fs::path statefile();

private:
    struct RunProgress;
    std::optional<fs::path> filechooserval(const char* id) const;
    // The ticked actions with every widget value read now, on the main thread.
    std::vector<std::pair<std::string, pdf::Action>> tickedactions();
    std::array<double, 3> colourval(const char* id) const;
    std::string sheettext() const;  // the sheet size as shown
    std::array<int, 3> colour255(const char* id) const;
    void reporterror(const std::string& message);
    // The error box: titled "Plisset: <action>", a one-line summary, the detail below it.
    // From the worker it waits until the box is closed.
    void showerror(const std::string& action, const std::string& summary, const std::string& detail);
    std::string runningaction();
    void inputchosen(const fs::path& input);
    void work(std::optional<fs::path> input, fs::path output,
              std::vector<std::pair<std::string, pdf::Action>> actions);
    void finished(RunOutcome outcome);
    void setbusy(bool busy);
    void showresult(GtkMessageType type, const std::string& text, bool withfile,
                    const std::vector<std::string>& warnings = {});
    // Records how far the running action is (an empty name keeps the last one) and asks
    // for one window update; false once the run is cancelled.
    bool report(const std::string& action, int done, int total);
    void open(const fs::path& path);
    void updatesensitivity();
    // Makes the window as high as its rows need, after one of them came or went.
    void fitheight();
    void loadstate();
    void savestate();
    void quit();
    bool askstop();

    FinisherOptions options_;
    MainThreadLink link_;
    GtkBuilder* builder_ = nullptr;
    GtkWidget* window_ = nullptr;
    pdf::FinishingChain chain_;
    std::optional<fs::path> output_;
    bool outputproposed_ = false;  // the output name was proposed, not chosen by the user
    std::optional<fs::path> outputfor_;  // the input at the moment the user chose the output
    bool loopended_ = false;
    bool running_ = false;
    bool closing_ = false;
    std::optional<RunOutcome> last_;
    std::thread worker_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> reported_{false};  // an error reporter spoke during the running action
    std::atomic<bool> stoppedreported_{false};  // the run stopped after such a report
    std::string notice_;  // what the chain said when it wrote nothing; worker thread only
    std::set<fs::path> tmpbefore_;       // the temporary directory's files before the run
    std::unique_ptr<RunProgress> progress_;
    guint pulse_ = 0;
    std::unique_ptr<HelpTextViewWindow> help_;
};

// The program: parses the command line, builds the window and runs it.
int plisset_main(int argc, char** argv);

}  // namespace folvane::gtk
