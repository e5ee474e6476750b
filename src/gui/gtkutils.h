// The GTK helper layer that the product's windows share: reading and writing a
// widget's value by the prefix of its id, combo-box helpers, the label of a
// font-choice button, a spin-button maker, a help-text window, the standard error
// dialog (doError) with its countdown and clipboard report, an event pump, and a
// non-modal question placed at the bottom right of a window.
//
// Everything here must be called on the GTK main thread, after gtk_init().
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <gtk/gtk.h>

#include "errors.h"

namespace folvane::gtk {

// How a font-choice button describes the font it stands for.
struct FontDescription {
    std::string name;
    std::optional<std::string> style;
    std::set<std::string> feats;  // feature names, e.g. "embolden", "slant"
    bool isBold = false;
    bool isItalic = false;

    bool operator==(const FontDescription&) const = default;
};

// A widget's value. std::monostate stands for "nothing".
using WidgetValue = std::variant<std::monostate, bool, int, double, std::string, FontDescription>;

// Conversions of a value that the windows need often.
// Text: nothing → "", bools as "True"/"False", numbers in their shortest form,
// a font description as its name.
std::string valueText(const WidgetValue& v);
// Truth: nothing → false, numbers → non-zero, text → its lower-case form is "true".
bool valueBool(const WidgetValue& v);
// Number: numbers and bools as they are, text parsed as a decimal number.
// Throws folvane::ValueError for text that is not a number, nothing or a font.
double valueNumber(const WidgetValue& v);

// The value of the widget w whose id is id, chosen by the id's prefix:
//   ecb_ combo value, fcb_ active id (sub < 0) or combo value, t_ entry text,
//   txbf_ text-buffer text, f_ nothing, c_ active flag, ct_ active flag or 2 when
//   inconsistent, s_ value as f2s text, btn_ tooltip, bl_ font description,
//   lb_ label, l_ label text, col_ colour as GDK text, nbk_ current page index.
// Gives def when the value is nothing or the id has none of these prefixes.
// w may be any GObject (a GtkTextBuffer for txbf_). asstr changes nothing.
// Throws folvane::TypeError when w is not of the kind the prefix needs.
WidgetValue getWidgetVal(const std::string& id, gpointer w, WidgetValue def = {},
                         bool asstr = false, int sub = -1);

// Writes value into the widget w whose id is id, chosen by the id's prefix (see
// getWidgetVal); ids without a known prefix are left alone. nui changes nothing;
// useMarkup makes an l_ label take the value as Pango markup.
// Any failure is raised again, of the same kind, as "Setting {widget}, {message}".
void setWidgetVal(const std::string& id, gpointer w, const WidgetValue& value, bool nui = false,
                  bool useMarkup = false, int sub = -1);

// Convenience readers over getWidgetVal and the conversions above.
std::string widgetText(const std::string& id, gpointer w, const std::string& def = "", int sub = -1);
bool widgetBool(const std::string& id, gpointer w, bool def = false);
double widgetNumber(const std::string& id, gpointer w, double def = 0.0);

// The combo value: the entry's text when no row is active (nothing without an
// entry); else the active id (sub < 0) when there is one; else the active row's
// cell in the entry-text column (sub < 0) or in column sub.
WidgetValue _getcomboval(GtkComboBox* w, int sub = -1);
// Makes the row with the value as id active (sub < 0, non-empty value); else the
// first row whose entry-text column (sub < 0) or column sub equals the value; else
// puts the value into the combo's entry, if it has one.
void _setcomboval(GtkComboBox* w, const WidgetValue& value, int sub = -1);

// Attaches the description to the button (read back by getWidgetVal with bl_)
// and labels the button with the name and the style on a second line. Without a
// description the label becomes "Set Font...".
void setFontButton(GtkButton* btn, const std::optional<FontDescription>& value);
// The description attached by setFontButton, if any.
std::optional<FontDescription> fontButtonDescription(GtkButton* btn);

// A new spin button ranging from minimum to maximum with the given step and page
// increments, holding start (kept within the range).
GtkWidget* makeSpinButton(double minimum, double maximum, double start, double step = 1,
                          double page = 1);

// A top-level window titled "Folvane help" that shows one text in a wrapping
// monospace view, read-only, that Escape closes. print_message replaces the text,
// shows the window and blocks in a main loop until the window is destroyed. After the user closes it, the
// next print_message builds the window afresh.
class HelpTextViewWindow {
public:
    HelpTextViewWindow();
    ~HelpTextViewWindow();
    HelpTextViewWindow(const HelpTextViewWindow&) = delete;
    HelpTextViewWindow& operator=(const HelpTextViewWindow&) = delete;

    void print_message(const std::string& text);
    // Shows the text and returns at once; closing the window ends no main loop.
    void show(const std::string& text, GtkWindow* parent = nullptr);

    GtkWindow* window() const { return window_; }
    GtkTextView* textview() const { return textview_; }
    GtkTextBuffer* textbuffer() const { return buffer_; }

private:
    void build();
    static void onDestroy(GtkWidget* w, gpointer self);

    GtkWindow* window_ = nullptr;
    GtkScrolledWindow* scroll_ = nullptr;
    GtkTextView* textview_ = nullptr;
    GtkTextBuffer* buffer_ = nullptr;
    gulong destroyHandler_ = 0;
    bool blocking_ = false;  // print_message is waiting in its own main loop
};

// The product's support e-mail address, the default recipient of doError.
// Taken from the environment variable FOLVANE_SUPPORT_ADDRESS when it is set and
// begins with "folv"; otherwise the built-in address.
std::string supportaddress();

// The standard error dialog: logs the text, optionally puts a report on the
// clipboard, shows a modal error dialog (with a countdown in its title that closes
// it after opts.autoclose seconds unless the report was copied) or prints to
// standard output, and logs the call stack. Assignable to folvane::ErrorReporter.
void doError(const std::string& text, const folvane::ErrorOptions& opts = {});
// The same, with the dialog transient for parent (placed over it) when one is given.
void doErrorOver(GtkWindow* parent, const std::string& text, const folvane::ErrorOptions& opts = {});
folvane::ErrorReporter doErrorReporter(GtkWindow* parent = nullptr);

// Handles pending GTK events until none is left.
void pump_gtk();

// Moves dialog so that it ends 120 pixels left of and above the bottom-right
// corner of widget's top-level window; does nothing unless that window is realised.
void _place_dialog_bottom_right(GtkWidget* dialog, GtkWidget* widget);

// Shows a non-modal question with OK and Cancel and returns it at once. The first
// response closes it and calls result with the response code (later ones are
// ignored); after timeout_ms (0: never) without a response it closes without
// calling result. With a parent it sits at the bottom right of the parent's window.
GtkWidget* background_msg(const std::string& text, std::function<void(int)> result,
                          unsigned timeout_ms = 0, GtkWidget* parent = nullptr);

}  // namespace folvane::gtk
