/*
 * Reads and writes GTK widgets by id, and provides help, error and background question windows. An
 * id's prefix picks a handler from one table; the handler checks the widget's real type and trades
 * its content as a WidgetValue, which the value conversions turn into text, truth or number. Combo
 * boxes and font buttons have accessors of their own, which the table calls too. Error reports go
 * to the log first, then to a modal dialog, or to standard output without a display. Windows that
 * can be destroyed from outside keep their state in step through "destroy" handlers, so the order
 * of clearing, disconnecting and destroying matters there.
 */
#include "gui/gtkutils.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "utils/colours.h"
#include "utils/environment.h"
#include "utils/i18n.h"
#include "utils/logging.h"
#include "version.h"

namespace folvane::gtk {

using folvane::utils::_;

namespace {

std::shared_ptr<spdlog::logger> log() { return folvane::utils::logger("gtkutils"); }

std::string lower(std::string s) {
    // The characters pass through unsigned char because std::tolower is undefined for negative
    // values, which bytes above 127 would be where char is signed.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Fills a translated one-placeholder pattern. A catalogue entry with broken braces
// must not turn an error report into a crash, so it falls back to the original.
std::string fill(const std::string& original, const std::string& arg) {
    try {
        return fmt::format(fmt::runtime(_(original)), arg);
    } catch (const fmt::format_error&) {
        return fmt::format(fmt::runtime(original), arg);
    }
}

// Owned C strings from GTK getters that return newly allocated text.
std::optional<std::string> takeString(gchar* s) {
    // Takes ownership: the text is copied and the original freed, so the pointer must not be used
    // afterwards. Null gives no value rather than empty text.
    if (!s) return std::nullopt;
    std::string r(s);
    g_free(s);
    return r;
}

// Names a widget for error messages, for example "GtkEntry t_name", or "(no widget) t_name" when
// there is none.
std::string describe(const std::string& id, gpointer w) {
    if (!w || !G_IS_OBJECT(w)) return fmt::format("(no widget) {}", id);
    return fmt::format("{} {}", G_OBJECT_TYPE_NAME(w), id);
}

// Checked cast for the prefix handlers. A null pointer or a widget of another type throws
// TypeError with the id in it, so the result is never null and callers use it without a test.
template <class T>
T* expect(gpointer w, GType type, const std::string& id) {
    if (!w || !G_TYPE_CHECK_INSTANCE_TYPE(w, type))
        throw TypeError(fmt::format("{} is not a {}", describe(id, w), g_type_name(type)));
    return static_cast<T*>(w);
}

// Only a combo box built with an entry has a GtkEntry as its child; for others this gives nullptr,
// which callers take as "no free text possible".
GtkEntry* comboEntry(GtkComboBox* w) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    return (child && GTK_IS_ENTRY(child)) ? GTK_ENTRY(child) : nullptr;
}

// The column that holds a combo's visible text. A plain combo without an entry
// leaves the entry-text column unset; its first column is the one it shows.
int entryTextColumn(GtkComboBox* w) {
    int col = gtk_combo_box_get_entry_text_column(w);
    return col < 0 ? 0 : col;
}

// Reads one cell into the nearest WidgetValue alternative. The column is checked first, so a bad
// sub-column from a caller becomes an IndexError instead of a GTK warning.
WidgetValue cellValue(GtkTreeModel* model, GtkTreeIter* it, int col) {
    int n = gtk_tree_model_get_n_columns(model);
    if (col < 0 || col >= n)
        throw IndexError(fmt::format("column {} out of range for a model of {} columns", col, n));
    // Must start zeroed: gtk_tree_model_get_value initialises it to the column's type, and it has
    // to be unset once read.
    GValue v = G_VALUE_INIT;
    gtk_tree_model_get_value(model, it, col, &v);
    WidgetValue r;
    GType t = G_VALUE_TYPE(&v);
    // The fundamental type is used so that types derived from a basic one take the same case as
    // the basic one.
    switch (G_TYPE_FUNDAMENTAL(t)) {
    case G_TYPE_STRING:
        // A null string leaves the result empty. The text is copied because the GValue owns it and
        // releases it below.
        if (const char* s = g_value_get_string(&v)) r = std::string(s);
        break;
    case G_TYPE_BOOLEAN: r = static_cast<bool>(g_value_get_boolean(&v)); break;
    case G_TYPE_INT: r = g_value_get_int(&v); break;
    case G_TYPE_UINT: r = static_cast<int>(g_value_get_uint(&v)); break;
    case G_TYPE_LONG: r = static_cast<int>(g_value_get_long(&v)); break;
    case G_TYPE_INT64: r = static_cast<int>(g_value_get_int64(&v)); break;
    case G_TYPE_DOUBLE: r = g_value_get_double(&v); break;
    case G_TYPE_FLOAT: r = static_cast<double>(g_value_get_float(&v)); break;
    default:
        // Other types, enums for instance, are read as text when GLib has a conversion to string;
        // otherwise the result stays empty.
        if (g_value_type_transformable(t, G_TYPE_STRING)) {
            GValue s = G_VALUE_INIT;
            g_value_init(&s, G_TYPE_STRING);
            if (g_value_transform(&v, &s) && g_value_get_string(&s))
                r = std::string(g_value_get_string(&s));
            g_value_unset(&s);
        }
    }
    g_value_unset(&v);
    return r;
}

// The first row whose cell in column col reads as text, or false.
bool findRow(GtkTreeModel* model, int col, const std::string& text, GtkTreeIter* out) {
    // Cells are compared by their valueText form: an integer cell 3 matches "3", a true boolean
    // cell matches "True", and an empty cell matches empty text.
    GtkTreeIter it;
    if (!gtk_tree_model_get_iter_first(model, &it)) return false;
    do {
        // With duplicates the first row wins. The out iterator is written on a match alone, so
        // callers must not use it after false.
        if (valueText(cellValue(model, &it, col)) == text) {
            *out = it;
            return true;
        }
    } while (gtk_tree_model_iter_next(model, &it));
    return false;
}

// Converts through double and drops the fraction, so "2.9" gives 2. NaN and infinities are refused
// explicitly, since NaN would pass both range comparisons and its cast to int is undefined.
int valueInt(const WidgetValue& v) {
    double d = valueNumber(v);
    if (!std::isfinite(d) || d < INT_MIN || d > INT_MAX)
        throw OverflowError(fmt::format("{} is out of range", valueText(v)));
    return static_cast<int>(d);
}

// Recognises the third state of a "ct_" toggle. Just the numbers 2 and 2.0 count; the text "2"
// does not.
bool isTwo(const WidgetValue& v) {
    if (auto* i = std::get_if<int>(&v)) return *i == 2;
    if (auto* d = std::get_if<double>(&v)) return *d == 2.0;
    return false;
}

// Lets a "txbf_" id stand for either a text view or a bare buffer. The buffer is borrowed, not a
// new reference.
GtkTextBuffer* textBuffer(gpointer w, const std::string& id) {
    if (w && GTK_IS_TEXT_VIEW(w)) return gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
    return expect<GtkTextBuffer>(w, GTK_TYPE_TEXT_BUFFER, id);
}

// The prefix table. Each entry reads and writes one kind of widget; the first
// entry whose prefix starts the id decides.
struct PrefixHandler {
    // The start of the widget id, underscore included.
    const char* prefix;
    // An empty result means "no value", which getWidgetVal replaces by the caller's default. A
    // negative sub means the widget's normal value; from 0 up it is a model column, which the
    // combo box handlers alone use.
    WidgetValue (*get)(const std::string& id, gpointer w, int sub);
    void (*set)(const std::string& id, gpointer w, const WidgetValue& v, bool markup, int sub);
};

// No prefix here is the beginning of another, because each ends at its first underscore: "t_" does
// not match "txbf_", nor "c_" match "ct_" or "col_". A new entry that breaks this would have to
// stand before the shorter one.
const PrefixHandler _prefixes[] = {
    {"ecb_",
     [](const std::string& id, gpointer w, int sub) {
         return _getcomboval(expect<GtkComboBox>(w, GTK_TYPE_COMBO_BOX, id), sub);
     },
     [](const std::string& id, gpointer w, const WidgetValue& v, bool, int sub) {
         _setcomboval(expect<GtkComboBox>(w, GTK_TYPE_COMBO_BOX, id), v, sub);
     }},
    {"fcb_",
     [](const std::string& id, gpointer w, int sub) -> WidgetValue {
         auto* cb = expect<GtkComboBox>(w, GTK_TYPE_COMBO_BOX, id);
         // Stricter than "ecb_": without a sub-column only the row id counts. A combo box without
         // an id column reads as no value here and is refused when set, where "ecb_" would fall
         // back to the visible text.
         if (sub >= 0) return _getcomboval(cb, sub);
         if (gtk_combo_box_get_id_column(cb) < 0) return {};
         const char* aid = gtk_combo_box_get_active_id(cb);
         return aid ? WidgetValue(std::string(aid)) : WidgetValue();
     },
     [](const std::string& id, gpointer w, const WidgetValue& v, bool, int sub) {
         auto* cb = expect<GtkComboBox>(w, GTK_TYPE_COMBO_BOX, id);
         if (sub >= 0) return _setcomboval(cb, v, sub);
         // Setting no value clears the selection; -1 is GTK's index for no active row.
         if (std::holds_alternative<std::monostate>(v)) return gtk_combo_box_set_active(cb, -1);
         GtkTreeModel* model = gtk_combo_box_get_model(cb);
         int idcol = gtk_combo_box_get_id_column(cb);
         if (!model || idcol < 0)
             throw ValueError("the combo box has no id column");
         GtkTreeIter it;
         // An id that no row has leaves the current selection as it was.
         if (findRow(model, idcol, valueText(v), &it)) gtk_combo_box_set_active_iter(cb, &it);
     }},
    {"t_",
     [](const std::string& id, gpointer w, int) -> WidgetValue {
         return std::string(gtk_entry_get_text(expect<GtkEntry>(w, GTK_TYPE_ENTRY, id)));
     },
     [](const std::string& id, gpointer w, const WidgetValue& v, bool, int) {
         gtk_entry_set_text(expect<GtkEntry>(w, GTK_TYPE_ENTRY, id), valueText(v).c_str());
     }},
    {"txbf_",
     [](const std::string& id, gpointer w, int) -> WidgetValue {
         GtkTextBuffer* b = textBuffer(w, id);
         GtkTextIter start, end;
         gtk_text_buffer_get_bounds(b, &start, &end);
         // TRUE includes text that tags make invisible, so the whole content comes back.
         return *takeString(gtk_text_buffer_get_text(b, &start, &end, TRUE));
     },
     [](const std::string& id, gpointer w, const WidgetValue& v, bool, int) {
         gtk_text_buffer_set_text(textBuffer(w, id), valueText(v).c_str(), -1);
     }},
    {"f_",
     [](const std::string&, gpointer, int) -> WidgetValue { return {}; },
     [](const std::string& id, gpointer w, const WidgetValue& v, bool, int) {
         // Fonts are written but not read: the getter of this entry gives no value, so
         // getWidgetVal answers its default for every "f_" id.
         gtk_font_chooser_set_font(expect<GtkFontChooser>(w, GTK_TYPE_FONT_CHOOSER, id),
                                   valueText(v).c_str());
     }},
    {"c_",
     [](const std::string& id, gpointer w, int) -> WidgetValue {
         return static_cast<bool>(
             gtk_toggle_button_get_active(expect<GtkToggleButton>(w, GTK_TYPE_TOGGLE_BUTTON, id)));
     },
     [](const std::string& id, gpointer w, const WidgetValue& v, bool, int) {
         gtk_toggle_button_set_active(expect<GtkToggleButton>(w, GTK_TYPE_TOGGLE_BUTTON, id),
                                      valueBool(v));
     }},
    {"ct_",
     [](const std::string& id, gpointer w, int) -> WidgetValue {
         auto* b = expect<GtkToggleButton>(w, GTK_TYPE_TOGGLE_BUTTON, id);
         // The inconsistent state is tested first because the toggle still has an active flag
         // beneath it. The result is the integer 2 for that state and a bool otherwise.
         if (gtk_toggle_button_get_inconsistent(b)) return 2;
         return static_cast<bool>(gtk_toggle_button_get_active(b));
     },
     [](const std::string& id, gpointer w, const WidgetValue& v, bool, int) {
         auto* b = expect<GtkToggleButton>(w, GTK_TYPE_TOGGLE_BUTTON, id);
         gtk_toggle_button_set_active(b, valueBool(v));
         // The value 2 also counts as true in valueBool, so the button is both active and
         // inconsistent after it.
         if (isTwo(v)) gtk_toggle_button_set_inconsistent(b, TRUE);
     }},
    {"s_",
     [](const std::string& id, gpointer w, int) -> WidgetValue {
         return folvane::utils::f2s(
             gtk_spin_button_get_value(expect<GtkSpinButton>(w, GTK_TYPE_SPIN_BUTTON, id)));
     },
     [](const std::string& id, gpointer w, const WidgetValue& v, bool, int) {
         auto* s = expect<GtkSpinButton>(w, GTK_TYPE_SPIN_BUTTON, id);
         // No value means 0 here; passing it on to valueNumber would throw. GTK limits the number
         // to the range of the spin button.
         gtk_spin_button_set_value(s, std::holds_alternative<std::monostate>(v) ? 0.0 : valueNumber(v));
     }},
    {"btn_",
     [](const std::string& id, gpointer w, int) -> WidgetValue {
         // For these ids the value is the tooltip, not the button's label; "lb_" reaches the
         // label.
         auto t = takeString(gtk_widget_get_tooltip_text(expect<GtkWidget>(w, GTK_TYPE_WIDGET, id)));
         return t ? WidgetValue(*t) : WidgetValue();
     },
     [](const std::string& id, gpointer w, const WidgetValue& v, bool, int) {
         gtk_widget_set_tooltip_text(expect<GtkWidget>(w, GTK_TYPE_WIDGET, id), valueText(v).c_str());
     }},
    {"bl_",
     [](const std::string& id, gpointer w, int) -> WidgetValue {
         auto d = fontButtonDescription(expect<GtkButton>(w, GTK_TYPE_BUTTON, id));
         return d ? WidgetValue(*d) : WidgetValue();
     },
     [](const std::string& id, gpointer w, const WidgetValue& v, bool, int) {
         auto* b = expect<GtkButton>(w, GTK_TYPE_BUTTON, id);
         if (auto* fd = std::get_if<FontDescription>(&v)) return setFontButton(b, *fd);
         // No value or empty text clears the font. Other values that are not a FontDescription,
         // such as the plain text "Sans", are refused, as a name alone does not describe a font.
         if (valueText(v).empty() && !std::holds_alternative<bool>(v)) return setFontButton(b, std::nullopt);
         throw TypeError(fmt::format("{} is not a font description", valueText(v)));
     }},
    {"lb_",
     [](const std::string& id, gpointer w, int) -> WidgetValue {
         // Gives the label as it was set, with markup and mnemonic underscores still in it,
         // whereas "l_" reads the text as displayed. An id of this kind may also name a button.
         if (w && GTK_IS_LABEL(w)) return std::string(gtk_label_get_label(GTK_LABEL(w)));
         const char* l = gtk_button_get_label(expect<GtkButton>(w, GTK_TYPE_BUTTON, id));
         return l ? WidgetValue(std::string(l)) : WidgetValue();
     },
     [](const std::string& id, gpointer w, const WidgetValue& v, bool, int) {
         if (w && GTK_IS_LABEL(w)) return gtk_label_set_label(GTK_LABEL(w), valueText(v).c_str());
         gtk_button_set_label(expect<GtkButton>(w, GTK_TYPE_BUTTON, id), valueText(v).c_str());
     }},
    {"l_",
     [](const std::string& id, gpointer w, int) -> WidgetValue {
         return std::string(gtk_label_get_text(expect<GtkLabel>(w, GTK_TYPE_LABEL, id)));
     },
     [](const std::string& id, gpointer w, const WidgetValue& v, bool markup, int) {
         auto* l = expect<GtkLabel>(w, GTK_TYPE_LABEL, id);
         // With markup the text is parsed by Pango, so the caller must escape special characters
         // such as the ampersand in plain data. Without it they are shown literally.
         if (markup)
             gtk_label_set_markup(l, valueText(v).c_str());
         else
             gtk_label_set_text(l, valueText(v).c_str());
     }},
    {"col_",
     [](const std::string& id, gpointer w, int) -> WidgetValue {
         GdkRGBA c;
         gtk_color_chooser_get_rgba(expect<GtkColorChooser>(w, GTK_TYPE_COLOR_CHOOSER, id), &c);
         // The colour leaves as text in the form "rgb(255,0,0)", or "rgba(...)" when not opaque.
         // The setter parses both forms, so a value read can be written back.
         return *takeString(gdk_rgba_to_string(&c));
     },
     [](const std::string& id, gpointer w, const WidgetValue& v, bool, int) {
         auto* cc = expect<GtkColorChooser>(w, GTK_TYPE_COLOR_CHOOSER, id);
         GdkRGBA c;
         // An unreadable colour is refused rather than silently set to transparent black.
         if (!gdk_rgba_parse(&c, valueText(v).c_str()))
             throw ValueError(fmt::format("'{}' is not a colour", valueText(v)));
         gtk_color_chooser_set_rgba(cc, &c);
     }},
    {"nbk_",
     [](const std::string& id, gpointer w, int) -> WidgetValue {
         // A notebook without pages answers -1.
         return gtk_notebook_get_current_page(expect<GtkNotebook>(w, GTK_TYPE_NOTEBOOK, id));
     },
     [](const std::string& id, gpointer w, const WidgetValue& v, bool, int) {
         // GTK takes a negative number as the last page and ignores one beyond the last.
         gtk_notebook_set_current_page(expect<GtkNotebook>(w, GTK_TYPE_NOTEBOOK, id), valueInt(v));
     }},
};

// No match is not an error: getWidgetVal then answers its default and setWidgetVal does nothing.
const PrefixHandler* handlerFor(const std::string& id) {
    for (const auto& h : _prefixes)
        if (id.starts_with(h.prefix)) return &h;
    return nullptr;
}

}  // namespace

// ---- value conversions ----

std::string valueText(const WidgetValue& v) {
    // The last branch takes whatever alternative is left, FontDescription, by its name. An
    // alternative added to WidgetValue needs its own branch here and in valueBool unless it has a
    // name too.
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) return "";
            else if constexpr (std::is_same_v<T, bool>) return x ? "True" : "False";
            else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, double>) return fmt::format("{}", x);
            else if constexpr (std::is_same_v<T, std::string>) return x;
            else return x.name;
        },
        v);
}

// Text is true only when it reads "true" in any case, which accepts valueText's "True"; "1" and
// "yes" are false. Numbers are true unless zero, and a font description when it has a name.
bool valueBool(const WidgetValue& v) {
    return std::visit(
        [](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) return false;
            else if constexpr (std::is_same_v<T, bool>) return x;
            else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, double>) return x != 0;
            else if constexpr (std::is_same_v<T, std::string>) return lower(x) == "true";
            else return !x.name.empty();
        },
        v);
}

// Booleans count as 1 and 0, and text must parse as a number. No value and font descriptions throw
// ValueError, so callers that want a default must supply it before this.
double valueNumber(const WidgetValue& v) {
    if (auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
    if (auto* i = std::get_if<int>(&v)) return *i;
    if (auto* d = std::get_if<double>(&v)) return *d;
    if (auto* s = std::get_if<std::string>(&v)) {
        if (auto d = folvane::utils::parsefloat(*s)) return *d;
        throw ValueError(fmt::format("could not convert '{}' to a number", *s));
    }
    throw ValueError("no number given");
}

// ---- widget values by id prefix ----

WidgetValue getWidgetVal(const std::string& id, gpointer w, WidgetValue def, bool /*asstr*/, int sub) {
    const PrefixHandler* h = handlerFor(id);
    if (!h) return def;
    WidgetValue v = h->get(id, w, sub);
    // Only "no value" gives way to the default. An empty entry holds the text "", which is a value
    // and is returned as such.
    return std::holds_alternative<std::monostate>(v) ? def : v;
}

// Writes through the prefix handler and adds the widget to the message of whatever it throws.
// Setting "s_gap" on a spin button to "abc" reports "Setting GtkSpinButton s_gap, could not
// convert 'abc' to a number".
void setWidgetVal(const std::string& id, gpointer w, const WidgetValue& value, bool /*nui*/,
                  bool useMarkup, int sub) {
    const PrefixHandler* h = handlerFor(id);
    if (!h) return;
    auto msg = [&](const std::exception& e) { return fmt::format("Setting {}, {}", describe(id, w), e.what()); };
    // Each handler rethrows its own type, so callers can still tell the errors apart. Handlers are
    // tried in order, so the general types must stay last; a new specific type goes above Error,
    // or it would arrive as a plain Error.
    try {
        h->set(id, w, value, useMarkup, sub);
    } catch (const ValueError& e) { throw ValueError(msg(e));
    } catch (const SyntaxError& e) { throw SyntaxError(msg(e));
    } catch (const OverflowError& e) { throw OverflowError(msg(e));
    } catch (const TypeError& e) { throw TypeError(msg(e));
    } catch (const IndexError& e) { throw IndexError(msg(e));
    } catch (const FileNotFoundError& e) { throw FileNotFoundError(msg(e));
    } catch (const TimeoutError& e) { throw TimeoutError(msg(e));
    } catch (const Error& e) { throw Error(msg(e));
    } catch (const std::invalid_argument& e) { throw std::invalid_argument(msg(e));
    } catch (const std::out_of_range& e) { throw std::out_of_range(msg(e));
    } catch (const std::exception& e) { throw std::runtime_error(msg(e));
    }
}

// The default passes through valueText as well, so the answer is text whatever the widget holds.
std::string widgetText(const std::string& id, gpointer w, const std::string& def, int sub) {
    return valueText(getWidgetVal(id, w, def, true, sub));
}

bool widgetBool(const std::string& id, gpointer w, bool def) { return valueBool(getWidgetVal(id, w, def)); }

double widgetNumber(const std::string& id, gpointer w, double def) {
    return valueNumber(getWidgetVal(id, w, def));
}

// ---- combo boxes ----

WidgetValue _getcomboval(GtkComboBox* w, int sub) {
    GtkTreeIter it;
    // No active row is normal for a combo box with an entry when the user typed something that is
    // not in the list; the typed text is then the value, even if a sub-column was asked for.
    if (!gtk_combo_box_get_active_iter(w, &it)) {
        if (GtkEntry* e = comboEntry(w)) return std::string(gtk_entry_get_text(e));
        return {};
    }
    GtkTreeModel* model = gtk_combo_box_get_model(w);
    if (!model) return {};
    // Without a sub-column the row's id is preferred to its visible text. A row whose id is null
    // falls through to the text column.
    if (sub < 0 && gtk_combo_box_get_id_column(w) >= 0) {
        if (const char* aid = gtk_combo_box_get_active_id(w)) return std::string(aid);
    }
    return cellValue(model, &it, sub < 0 ? entryTextColumn(w) : sub);
}

// The counterpart of _getcomboval: looks for the value among the ids, then in the visible column,
// and at last puts it in the entry. A given sub-column replaces both searches.
void _setcomboval(GtkComboBox* w, const WidgetValue& value, int sub) {
    const std::string text = valueText(value);
    GtkTreeModel* model = gtk_combo_box_get_model(w);
    GtkTreeIter it;
    if (model) {
        int idcol = gtk_combo_box_get_id_column(w);
        // Empty text skips the id search, so a row without an id, whose null cell would read as
        // "", is not chosen by accident.
        if (sub < 0 && !text.empty() && idcol >= 0 && findRow(model, idcol, text, &it)) {
            gtk_combo_box_set_active_iter(w, &it);
            return;
        }
        if (findRow(model, sub < 0 ? entryTextColumn(w) : sub, text, &it)) {
            gtk_combo_box_set_active_iter(w, &it);
            return;
        }
    }
    // Reached when no row matches. A combo box without an entry keeps its selection, with no
    // error.
    if (GtkEntry* e = comboEntry(w)) gtk_entry_set_text(e, text.c_str());
}

// ---- font-choice buttons ----

namespace {
constexpr const char* kFontKey = "folvane-font-description";
}

// Stores a private copy of the description on the button and shows its name and style on the
// label. The stored copy, not the label, is what fontButtonDescription reads back.
void setFontButton(GtkButton* btn, const std::optional<FontDescription>& value) {
    if (!value) {
        // Setting the key to null also frees the description stored before.
        g_object_set_data(G_OBJECT(btn), kFontKey, nullptr);
        gtk_button_set_label(btn, _("Set Font...").c_str());
        return;
    }
    // The button owns this copy: GObject runs the deleter when the key is set again or the button
    // is finalised.
    g_object_set_data_full(G_OBJECT(btn), kFontKey, new FontDescription(*value),
                           [](gpointer p) { delete static_cast<FontDescription*>(p); });
    std::string style;
    if (value->style && !value->style->empty()) {
        style = *value->style;
    } else {
        // Without a style name the label is made from the flags, synthetic ones in brackets:
        // "embolden" with isItalic gives "(bold) Italic".
        std::vector<std::string> words;
        if (value->feats.count("embolden")) words.push_back("(bold)");
        if (value->feats.count("slant")) words.push_back("(italic)");
        if (value->isBold) words.push_back("Bold");
        if (value->isItalic) words.push_back("Italic");
        for (size_t i = 0; i < words.size(); ++i) style += (i ? " " : "") + words[i];
    }
    gtk_button_set_label(btn, (value->name + "\n" + style).c_str());
}

std::optional<FontDescription> fontButtonDescription(GtkButton* btn) {
    auto* d = static_cast<FontDescription*>(g_object_get_data(G_OBJECT(btn), kFontKey));
    if (!d) return std::nullopt;
    // Returns a copy, so it stays valid after the button gets another font or goes away.
    return *d;
}

// ---- spin buttons ----

GtkWidget* makeSpinButton(double minimum, double maximum, double start, double step, double page) {
    // std::clamp needs its lower bound not above the upper one, hence the inner max: with minimum
    // 10, maximum 5 and start 7 the bounds become 10 and 10, and the start is 10.
    GtkAdjustment* adj = gtk_adjustment_new(std::clamp(start, minimum, std::max(minimum, maximum)),
                                            minimum, maximum, step, page, 0);
    // The step doubles as the climb rate for a held arrow; 0 digits shows whole numbers.
    return gtk_spin_button_new(adj, step, 0);
}

// ---- help window ----

HelpTextViewWindow::HelpTextViewWindow() { build(); }

HelpTextViewWindow::~HelpTextViewWindow() {
    if (window_) {
        // Going away with its owner must not end whatever main loop is running.
        g_signal_handler_disconnect(window_, destroyHandler_);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
}

// Creates the window without showing it. It runs from the constructor and again when print_message
// or show finds the window gone, so window_ must be null on entry or the old window would be lost.
void HelpTextViewWindow::build() {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, "Folvane help");
    gtk_window_set_default_size(window_, 580, 740);
    scroll_ = GTK_SCROLLED_WINDOW(gtk_scrolled_window_new(nullptr, nullptr));
    gtk_widget_set_hexpand(GTK_WIDGET(scroll_), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(scroll_), TRUE);
    textview_ = GTK_TEXT_VIEW(gtk_text_view_new());
    gtk_text_view_set_monospace(textview_, TRUE);
    // A text to read, not to edit.
    gtk_text_view_set_editable(textview_, FALSE);
    gtk_text_view_set_cursor_visible(textview_, FALSE);
    gtk_text_view_set_left_margin(textview_, 12);
    gtk_text_view_set_right_margin(textview_, 12);
    gtk_text_view_set_top_margin(textview_, 12);
    gtk_text_view_set_bottom_margin(textview_, 12);
    gtk_text_view_set_wrap_mode(textview_, GTK_WRAP_WORD);
    // Borrowed from the text view and gone with it, which is why onDestroy clears it too.
    buffer_ = gtk_text_view_get_buffer(textview_);
    gtk_container_add(GTK_CONTAINER(scroll_), GTK_WIDGET(textview_));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(scroll_));
    // The handler gets this object's address, so the id is kept for the destructor to disconnect
    // it before the object goes.
    destroyHandler_ = g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
    g_signal_connect(window_, "key-press-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventKey* event, gpointer) -> gboolean {
                         if (event->keyval != GDK_KEY_Escape) return FALSE;
                         // Destroying the window runs onDestroy, so Escape ends a blocking
                         // print_message just as closing the window does.
                         gtk_widget_destroy(w);
                         return TRUE;
                     }),
                     nullptr);
}

void HelpTextViewWindow::onDestroy(GtkWidget*, gpointer self) {
    auto* me = static_cast<HelpTextViewWindow*>(self);
    // The widgets are going away; clearing the pointers tells the destructor there is nothing to
    // destroy and the next message to build a new window.
    me->window_ = nullptr;
    me->scroll_ = nullptr;
    me->textview_ = nullptr;
    me->buffer_ = nullptr;
    me->destroyHandler_ = 0;
    // Only print_message runs a loop of its own; a window shown with show() must not
    // end the loop of the program around it.
    if (me->blocking_ && gtk_main_level() > 0) gtk_main_quit();
    me->blocking_ = false;
}

void HelpTextViewWindow::print_message(const std::string& text) {
    if (!window_) build();
    gtk_text_buffer_set_text(buffer_, text.c_str(), -1);
    gtk_widget_show_all(GTK_WIDGET(window_));
    // Set before the loop starts, so that onDestroy knows it has this loop to quit. The call
    // returns once the window is destroyed.
    blocking_ = true;
    gtk_main();
}

// Returns at once and relies on a main loop that runs elsewhere. A window still open is reused
// with its text replaced, and a null parent leaves an earlier parent in place.
void HelpTextViewWindow::show(const std::string& text, GtkWindow* parent) {
    if (!window_) build();
    gtk_text_buffer_set_text(buffer_, text.c_str(), -1);
    if (parent) gtk_window_set_transient_for(window_, parent);
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
}

// ---- the error dialog ----

std::string supportaddress() {
    const char* env = std::getenv("FOLVANE_SUPPORT_ADDRESS");
    // Only a value beginning with "folv" is taken from the environment. The built-in address
    // begins so too, so the default recipient always passes the same test in doErrorOver and gets
    // the support wording.
    if (env && std::string_view(env).starts_with("folv")) return env;
    return "folvane-support@nembra.org";
}

namespace {

// State of a self-closing error dialog. It lives on the stack of doErrorOver, so its timer must be
// gone before that function goes on to return.
struct Countdown {
    GtkWidget* dialog;
    std::string base;
    int n;
    // 0 when no timer is pending. The tick resets it before removing itself, so that doErrorOver
    // does not remove a source that no longer exists.
    guint source = 0;
};

gboolean countdownTick(gpointer p) {
    auto* c = static_cast<Countdown*>(p);
    if (!gtk_widget_get_visible(c->dialog)) {
        c->source = 0;
        return G_SOURCE_REMOVE;
    }
    // Shows the number before counting down. From 3 the ticks show 3, 2, 1 and 0, and the tick
    // that shows 0 answers OK, about four seconds after the start.
    gtk_window_set_title(GTK_WINDOW(c->dialog), fmt::format("{} [{}s]", c->base, c->n).c_str());
    if (c->n <= 0) {
        c->source = 0;
        gtk_dialog_response(GTK_DIALOG(c->dialog), GTK_RESPONSE_OK);
        return G_SOURCE_REMOVE;
    }
    --c->n;
    return G_SOURCE_CONTINUE;
}

std::string callstack() {
    std::string out = "Call stack:";
    auto frames = folvane::utils::stackframes(1);
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) out += "\n  " + folvane::utils::formatframe(*it);
    return out;
}

}  // namespace

void doError(const std::string& text, const folvane::ErrorOptions& opts) { doErrorOver(nullptr, text, opts); }

void doErrorOver(GtkWindow* parent, const std::string& text, const folvane::ErrorOptions& opts) {
    auto lg = log();
    lg->error("{}", text);
    if (!opts.secondary.empty()) lg->error("{}", opts.secondary);

    // The recipient decides the wording: a "folv" address gets the version and a short clipboard
    // note, another one a letter to send by e-mail.
    const std::string who = opts.who.value_or(supportaddress());
    const bool support = who.starts_with("folv");
    std::string secondary = opts.secondary;
    std::optional<std::string> title = opts.title;
    // There is no default display when GTK could not open one; clipboard and dialog are then
    // skipped and the text goes to standard output.
    const bool display = gdk_display_get_default() != nullptr;

    if (opts.copy2clip) {
        std::vector<std::string> lines;
        if (support) {
            secondary += fill("\nFolvane Version {}", GitVersionStr);
            lines.push_back(title.value_or(""));
        } else {
            lines.push_back("");
        }
        if (!text.empty()) lines.push_back(text);
        if (!secondary.empty()) lines.push_back(secondary);
        // The report is put together before the clipboard notes are added to the secondary text,
        // so the copied text does not contain them.
        std::string report = _("Mailto: <" + who + ">");
        for (const auto& l : lines) report += "\n" + l;
        if (display) {
            GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            gtk_clipboard_set_text(cb, report.c_str(), -1);
            // Asks the clipboard manager to keep the text, so it can still be pasted after the
            // program has ended.
            gtk_clipboard_store(cb);
        } else {
            lg->warn("No display: the report was not copied to the clipboard");
        }
        if (support) {
            secondary += "\n\n" + std::string(18, ' ') + "[" + _("This message has been copied to the clipboard.") + "]";
        } else {
            secondary += "\n" + _("The letter above has been copied to the clipboard.") + "\n" +
                         fill("Send it by e-mail to: {}", who);
        }
    }

    if (opts.show && display) {
        // The text goes through "%s" because the argument is a printf format; a percent sign in a
        // message would otherwise be read as a directive.
        GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                                   GTK_BUTTONS_OK, "%s", text.c_str());
        if (!title && support) title = std::string("Folvane Version ") + VersionStr;
        if (title) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
        if (!secondary.empty())
            gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", secondary.c_str());
        Countdown countdown{dialog, title.value_or(""), opts.autoclose};
        // A negative time would count below zero for ever; it means no countdown.
        if (opts.autoclose > 0 && !opts.copy2clip)
            countdown.source = g_timeout_add(1000, countdownTick, &countdown);
        gtk_dialog_run(GTK_DIALOG(dialog));
        // Still set when the user answered first. Without the removal the next tick would use a
        // destroyed dialog and a dead stack object.
        if (countdown.source) g_source_remove(countdown.source);
        gtk_widget_destroy(dialog);
    } else {
        std::cout << text << '\n';
        if (!secondary.empty()) std::cout << secondary << '\n';
        std::cout.flush();
    }

    // The level is tested first so that the stack is not walked when nobody would see it.
    if (opts.dolog && lg->should_log(spdlog::level::debug)) lg->debug("{}", callstack());
}

folvane::ErrorReporter doErrorReporter(GtkWindow* parent) {
    if (!parent) return &doError;
    // Holds the bare window pointer without a reference, so the parent must outlive the use of the
    // reporter.
    return [parent](const std::string& text, const folvane::ErrorOptions& opts) { doErrorOver(parent, text, opts); };
}

// ---- main loop and placement ----

void pump_gtk() {
    while (gtk_events_pending()) gtk_main_iteration();
}

// Places the dialog 120 pixels inside the window's lower right corner. For a window at 100, 50 of
// 1000 by 800 and a dialog of 300 by 150 that is x = 100 + 1000 - 300 - 120 = 680 and y = 580.
void _place_dialog_bottom_right(GtkWidget* dialog, GtkWidget* widget) {
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    // An unrealised window has no GdkWindow to ask for its origin; the dialog is then left to the
    // window manager.
    if (!top || !GTK_IS_WINDOW(top) || !gtk_widget_get_realized(top)) return;
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(top), &x, &y);
    GtkAllocation alloc;
    gtk_widget_get_allocation(top, &alloc);
    GtkRequisition natural;
    gtk_widget_get_preferred_size(dialog, nullptr, &natural);
    gtk_window_move(GTK_WINDOW(dialog), x + alloc.width - natural.width - 120,
                    y + alloc.height - natural.height - 120);
}

// ---- background question ----

namespace {

// State of one question, owned by its dialog and freed with it. The answered flag lets the
// callback run at most once.
struct BackgroundMsg {
    GtkWidget* dialog;
    std::function<void(int)> result;
    guint timer = 0;
    bool answered = false;
};

void bgResponse(GtkDialog* dialog, gint response, gpointer p) {
    auto* st = static_cast<BackgroundMsg*>(p);
    if (st->answered) return;
    st->answered = true;
    if (st->timer) g_source_remove(st->timer);
    st->timer = 0;
    // The callback is moved out first because it must outlive st, and it runs after the dialog is
    // gone.
    auto result = std::move(st->result);
    // Destroying the dialog frees st; nothing below may touch it.
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (!result) return;
    // Exceptions are stopped here because this is called from GTK's C code, which they must not
    // unwind through.
    try {
        result(response);
    } catch (const std::exception& e) {
        log()->error("Background message handler failed: {}", e.what());
    } catch (...) {
        log()->error("Background message handler failed");
    }
}

gboolean bgTimeout(gpointer p) {
    auto* st = static_cast<BackgroundMsg*>(p);
    // The source ends by the return value below. Cleared here, the id is not removed a second time
    // by bgDestroyed during the destroy call. A timeout does not call the result callback.
    st->timer = 0;
    st->answered = true;
    gtk_widget_destroy(st->dialog);
    return G_SOURCE_REMOVE;
}

// Covers a dialog destroyed by someone else: the pending timer is stopped before st is freed, and
// the callback is not called.
void bgDestroyed(GtkWidget*, gpointer p) {
    auto* st = static_cast<BackgroundMsg*>(p);
    st->answered = true;
    if (st->timer) g_source_remove(st->timer);
    st->timer = 0;
}

}  // namespace

// Asks without blocking: it returns at once and the answer comes through the callback, including
// GTK_RESPONSE_DELETE_EVENT when the window is closed. The dialog destroys itself after an answer
// or timeout, so the returned pointer is good only until then. The parent serves for placement
// alone.
GtkWidget* background_msg(const std::string& text, std::function<void(int)> result, unsigned timeout_ms,
                          GtkWidget* parent) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_OK_CANCEL, "%s", text.c_str());
    auto* st = new BackgroundMsg{dialog, std::move(result)};
    g_object_set_data_full(G_OBJECT(dialog), "folvane-background-msg", st,
                           [](gpointer p) { delete static_cast<BackgroundMsg*>(p); });
    g_signal_connect(dialog, "response", G_CALLBACK(bgResponse), st);
    g_signal_connect(dialog, "destroy", G_CALLBACK(bgDestroyed), st);
    if (parent) _place_dialog_bottom_right(dialog, parent);
    gtk_widget_show_all(dialog);
    // A timeout of 0 lets the question wait without limit.
    if (timeout_ms) st->timer = g_timeout_add(timeout_ms, bgTimeout, st);
    return dialog;
}

}  // namespace folvane::gtk
