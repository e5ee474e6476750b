// The splash launcher: image names rewritten against the resource directory, the window
// built, centred and sized, the main loop ended by the window's destruction, bad UI files
// refused, and the real program run from another directory under Xvfb.
#include "glimmet/glimmet.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "errors.h"
#include "support/testsupport.h"
#include "utils/environment.h"

namespace {

namespace fs = std::filesystem;
namespace glimmet = folvane::glimmet;
using testsupport::ScratchDir;
using testsupport::writefile;

// An opaque image whose pixels depend on the seed, so that two of them never match.
GdkPixbuf* pattern(int width, int height, int seed) {
    // The image has three bytes per pixel and no alpha, which is why the loop below steps by x *
    // 3. The caller owns the returned reference and must unref it.
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    // Rows may be padded, so a row starts at y * stride and not at y * width * 3. For a width of
    // 60 the pixels take 180 bytes, but the stride can be larger.
    const int stride = gdk_pixbuf_get_rowstride(pb);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            guchar* p = px + y * stride + x * 3;
            // The sums are cut to a byte and wrap at 256. Seeds 1 and 2 already differ in the
            // first pixel: (50, 90, 30) against (100, 180, 60).
            p[0] = static_cast<guchar>(x * 7 + seed * 50);
            p[1] = static_cast<guchar>(y * 11 + seed * 90);
            p[2] = static_cast<guchar>((x ^ y) + seed * 30);
        }
    return pb;
}

// ASSERT_TRUE needs a function that returns void, and on failure it leaves this helper but not the
// calling test.
void save_png(GdkPixbuf* pb, const fs::path& path) {
    GError* error = nullptr;
    ASSERT_TRUE(gdk_pixbuf_save(pb, path.c_str(), "png", &error, nullptr)) << error->message;
}

// True when `small` appears in `big` with its top left corner at (x0, y0), comparing the
// colour channels only.
bool matches_at(GdkPixbuf* big, GdkPixbuf* small, int x0, int y0) {
    const int w = gdk_pixbuf_get_width(small), h = gdk_pixbuf_get_height(small);
    // Refuses a position where the small image would stick out, so the loops below cannot read
    // past either buffer. A 60 pixel wide image at x0 = 400 does not fit in a width of 450,
    // because 460 > 450.
    if (x0 < 0 || y0 < 0 || x0 + w > gdk_pixbuf_get_width(big) || y0 + h > gdk_pixbuf_get_height(big))
        return false;
    const guchar* bp = gdk_pixbuf_read_pixels(big);
    const guchar* sp = gdk_pixbuf_read_pixels(small);
    const int bs = gdk_pixbuf_get_rowstride(big), ss = gdk_pixbuf_get_rowstride(small);
    // Each image keeps its own channel count, so an RGB image can be compared with one that also
    // carries alpha. The offsets below then step by 3 in one buffer and by 4 in the other.
    const int bn = gdk_pixbuf_get_n_channels(big), sn = gdk_pixbuf_get_n_channels(small);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const guchar* a = bp + (y0 + y) * bs + (x0 + x) * bn;
            const guchar* b = sp + y * ss + x * sn;
            // Returning at the first differing pixel keeps the search over the whole screen in the
            // last test affordable, since most positions fail early.
            if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) return false;
        }
    return true;
}

bool same_image(GdkPixbuf* a, GdkPixbuf* b) {
    // The sizes must be compared first, because matches_at also accepts an image that is merely
    // the top left part of a larger one. A null on either side counts as different.
    return a && b && gdk_pixbuf_get_width(a) == gdk_pixbuf_get_width(b) &&
           gdk_pixbuf_get_height(a) == gdk_pixbuf_get_height(b) && matches_at(a, b, 0, 0);
}

// Switches the current directory for the life of the object.
class InDirectory {
public:
    // The old directory is stored before the change, since the member initialiser runs ahead of
    // the body. The destructor puts it back even when an ASSERT leaves the test early, which
    // matters because the current directory belongs to the whole process.
    explicit InDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~InDirectory() { fs::current_path(old_); }

private:
    fs::path old_;
};

// Runs pending GTK events until the condition holds. The bound only keeps a broken
// build from hanging the run; nothing is asserted about how long it takes.
bool pump_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        // One event is handled per round without blocking, so the condition is tested again
        // straight after the event that may have made it true. The sleep keeps an idle wait from
        // spinning.
        if (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int visible_toplevels() {
    GList* all = gtk_window_list_toplevels();
    int n = 0;
    for (GList* w = all; w; w = w->next) n += gtk_widget_get_visible(GTK_WIDGET(w->data)) ? 1 : 0;
    // The list is the caller's to free, but the windows in it are borrowed and must not be
    // unreferenced.
    g_list_free(all);
    return n;
}

// Hidden windows count too, unlike in visible_toplevels, so a window that was built and never
// shown is still noticed.
int toplevel_count() {
    GList* all = gtk_window_list_toplevels();
    const int n = static_cast<int>(g_list_length(all));
    g_list_free(all);
    return n;
}

// Wraps object elements into a complete UI document. The result starts with the XML declaration,
// which a later test uses to tell a complete document from a bare fragment.
std::string ui(const std::string& objects) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<interface>\n" + objects + "\n</interface>\n";
}

// A splash window holding one image and a label that both name "logo.png".
const std::string splash_ui = ui(R"(
  <object class="GtkWindow" id="w_splash">
    <property name="decorated">False</property>
    <child>
      <object class="GtkBox" id="box">
        <property name="orientation">vertical</property>
        <child><object class="GtkImage" id="image"><property name="pixbuf">logo.png</property></object></child>
        <child><object class="GtkLabel" id="label"><property name="label">logo.png</property></object></child>
      </object>
    </child>
  </object>)");

// Gives each test a scratch directory with two subdirectories, each holding its own logo.png: seed
// 1 in resdir and seed 2 in elsewhere. Both pictures are 60 by 40, so a mix-up shows in the pixels
// and not in the size.
class GlimmetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes the test body be skipped, while TearDown still runs.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display: run under xvfb-run -a";
        fs::create_directories(resdir);
        fs::create_directories(elsewhere);
        // Kept for the life of the test as the picture that the shown images are compared with.
        logo = pattern(60, 40, 1);
        save_png(logo, resdir / "logo.png");
        // A different logo.png in the current directory catches names that GtkBuilder
        // would resolve there.
        GdkPixbuf* decoy = pattern(60, 40, 2);
        save_png(decoy, elsewhere / "logo.png");
        g_object_unref(decoy);
    }
    void TearDown() override {
        // The logo is still null when SetUp stopped at the display check.
        if (logo) g_object_unref(logo);
    }

    fs::path write_ui(const std::string& name, const std::string& text) {
        const fs::path p = scratch / name;
        writefile(p, text);
        return p;
    }

    // Must stay ahead of resdir and elsewhere: members are initialised in declaration order, and
    // both paths are built from it.
    ScratchDir scratch;
    fs::path resdir = scratch / "res";
    fs::path elsewhere = scratch / "elsewhere";
    GdkPixbuf* logo = nullptr;
};

TEST(GlimmetRewrite, ImageNamesJoinTheResourceDirectory) {
    struct Case {
        std::string element;
        std::string text;  // the element's text afterwards
    };
    // The rows show that the name attribute decides and the element's tag does not, that its case
    // matters, that an absolute path is kept and that an empty element stays empty. CDATA and
    // escaped text are rewritten as well.
    const std::vector<Case> cases = {
        {R"(<property name="pixbuf">logo.png</property>)", "/res/dir/logo.png"},
        {R"(<property name="icon">logo.png</property>)", "/res/dir/logo.png"},
        {R"(<property name="logo">logo.png</property>)", "/res/dir/logo.png"},
        {R"(<property name="pixbuf">img/a b.png</property>)", "/res/dir/img/a b.png"},
        {R"(<property name="pixbuf">/abs/logo.png</property>)", "/abs/logo.png"},
        {R"(<property name="pixbuf">R&amp;D.png</property>)", "/res/dir/R&D.png"},
        {R"(<property name="pixbuf"><![CDATA[c.png]]></property>)", "/res/dir/c.png"},
        {R"(<property name="pixbuf"/>)", ""},
        {R"(<item name="icon">any element.png</item>)", "/res/dir/any element.png"},
        {R"(<property name="label">logo.png</property>)", "logo.png"},
        {R"(<property name="Pixbuf">logo.png</property>)", "logo.png"},
        {R"(<property name="file">logo.png</property>)", "logo.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        const std::string out = glimmet::rewrite_images(
            ui("<object class=\"GtkImage\" id=\"i\">" + c.element + "</object>"), "/res/dir");
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(out.c_str()));
        // The output is parsed again, so the comparison is on characters and not on markup:
        // R&amp;D.png in the file is compared as R&D.png. An element without text reads as an
        // empty string, which the empty row expects.
        EXPECT_EQ(doc.child("interface").child("object").first_child().text().as_string(), c.text);
    }
}

TEST(GlimmetRewrite, KeepsEverythingElseAndDropsTheDeclaration) {
    const std::string in = "<!-- splash -->\n" + ui(R"(  <object class="GtkWindow" id="w_splash">
    <property name="icon">a.png</property>
    <property name="title" translatable="yes">a.png &lt;b&gt;</property>
    <property name="logo">b.png</property>
  </object>)");
    // The result begins at the root element, without the leading comment, and has no newline after
    // the closing tag. The title keeps both its a.png and its escaped markup, because title is not
    // among the rewritten names.
    const std::string expected = R"(<interface>
  <object class="GtkWindow" id="w_splash">
    <property name="icon">/res/a.png</property>
    <property name="title" translatable="yes">a.png &lt;b&gt;</property>
    <property name="logo">/res/b.png</property>
  </object>
</interface>)";
    EXPECT_EQ(glimmet::rewrite_images(in, "/res"), expected);
}

TEST(GlimmetRewrite, MalformedXmlIsASyntaxError) {
    // Covers input with no root, with two roots, with text before or after the root, with a
    // mismatched or missing end tag, and with a file cut off inside a tag.
    const std::vector<std::string> texts = {
        "",
        "just text",
        "<interface><object class=\"GtkWindow\" id=\"w_splash\"></interface>",
        "<interface>",
        "<interface/><interface/>",
        "<interface/>trailing",
        "leading<interface/>",
        "<?xml version=\"1.0\"?><!-- only a comment -->",
        "<interface><property name=\"icon\">a.png</property",
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t);
        try {
            // The third argument is the name that must lead the error message. ADD_FAILURE does
            // not throw, so the remaining texts are still tried after one is wrongly accepted.
            glimmet::rewrite_images(t, "/res", "splash.ui");
            ADD_FAILURE() << "accepted";
        } catch (const folvane::SyntaxError& e) {
            EXPECT_NE(std::string(e.what()).find("splash.ui: not well-formed XML"), std::string::npos)
                << e.what();
        }
    }
}

TEST_F(GlimmetTest, ImagesComeFromTheResourceDirectoryWhateverTheCurrentDirectory) {
    struct Case {
        std::string objects;
        const char* id;
        const char* property;
    };
    // One row for each property name that is rewritten, each on a widget class that really has a
    // picture property of that name.
    const std::vector<Case> cases = {
        {splash_ui, "image", "pixbuf"},
        {R"(<object class="GtkWindow" id="w_splash"><property name="icon">logo.png</property></object>)",
         "w_splash", "icon"},
        {R"(<object class="GtkAboutDialog" id="w_splash"><property name="logo">logo.png</property></object>)",
         "w_splash", "logo"},
    };
    // From here on a bare logo.png would be found in the current directory as the other picture,
    // so a name left unrewritten makes the comparison fail and not just the loading.
    InDirectory cd(elsewhere);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property);
        // splash_ui has already been through ui() and must not be wrapped twice; the other rows
        // are bare fragments.
        const fs::path file = write_ui("splash.ui", c.objects.starts_with("<?xml") ? c.objects : ui(c.objects));
        glimmet::Splash splash(file, resdir);
        ASSERT_NE(splash.window(), nullptr);
        GdkPixbuf* shown = nullptr;
        // Reading an object property hands over a new reference, released below. It stays null
        // when the widget has no picture, and same_image then reports a mismatch.
        g_object_get(splash.object(c.id), c.property, &shown, nullptr);
        EXPECT_TRUE(same_image(shown, logo)) << "the image is not the resource directory's logo.png";
        if (shown) g_object_unref(shown);
    }
}

TEST_F(GlimmetTest, LabelsNamingAnImageStayAsTheyAre) {
    // The label carries the same text as the image's property, so a rewrite that went by the text
    // and not by the property name would change it.
    glimmet::Splash splash(write_ui("splash.ui", splash_ui), resdir);
    EXPECT_STREQ(gtk_label_get_label(GTK_LABEL(splash.object("label"))), "logo.png");
}

TEST_F(GlimmetTest, SplashIsShownCentredAtItsDefaultSize) {
    glimmet::Splash splash(write_ui("splash.ui", splash_ui), resdir);
    GtkWindow* window = splash.window();
    ASSERT_NE(window, nullptr);
    // The UI text sets neither a default size nor a position, so the values checked here must come
    // from Splash.
    int w = 0, h = 0;
    gtk_window_get_default_size(window, &w, &h);
    EXPECT_EQ(w, 400);
    EXPECT_EQ(h, 250);
    GtkWindowPosition position = GTK_WIN_POS_NONE;
    g_object_get(window, "window-position", &position, nullptr);
    EXPECT_EQ(position, GTK_WIN_POS_CENTER);

    splash.show();
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(splash.object("image"))))
        << "children are shown with the window";
    // Fatal on failure, because the GdkWindow used below exists only once the window is realised.
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    // Drains what is still queued after mapping, such as moves and redraws, before positions and
    // pixels are read.
    pump_until([] { return !gtk_events_pending(); });

    GdkWindow* gdkwin = gtk_widget_get_window(GTK_WIDGET(window));
    GdkRectangle frame;
    // The extents are in root window coordinates and would include a title bar. The splash is
    // undecorated, so they must equal the requested 400 by 250.
    gdk_window_get_frame_extents(gdkwin, &frame);
    EXPECT_EQ(frame.width, 400);
    EXPECT_EQ(frame.height, 250);
    GdkRectangle area;
    gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_display_get_default(), gdkwin), &area);
    // The tolerance of one pixel allows for halves being rounded. In a work area 1280 wide that
    // starts at 0, the expected left edge is (1280 - 400) / 2 = 440.
    EXPECT_NEAR(frame.x, area.x + (area.width - frame.width) / 2, 1);
    EXPECT_NEAR(frame.y, area.y + (area.height - frame.height) / 2, 1);

    // What is on screen is the resource directory's image.
    GdkPixbuf* screen = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), 0, 0,
                                                   gdk_window_get_width(gdk_get_default_root_window()),
                                                   gdk_window_get_height(gdk_get_default_root_window()));
    ASSERT_NE(screen, nullptr);
    int ix = 0, iy = 0;
    // Gives the image widget's corner within the window. Adding the frame's corner turns it into
    // screen coordinates, which are also the coordinates of the grabbed picture. With an
    // allocation 400 wide, the 60 pixel logo starts another 170 pixels in.
    gtk_widget_translate_coordinates(GTK_WIDGET(splash.object("image")), GTK_WIDGET(window), 0, 0, &ix, &iy);
    GtkAllocation alloc;
    gtk_widget_get_allocation(GTK_WIDGET(splash.object("image")), &alloc);
    // GtkImage centres its pixbuf in its allocation.
    const int px = frame.x + ix + (alloc.width - 60) / 2, py = frame.y + iy + (alloc.height - 40) / 2;
    EXPECT_TRUE(matches_at(screen, logo, px, py));
    g_object_unref(screen);
}

TEST_F(GlimmetTest, DestroyingTheWindowEndsTheMainLoop) {
    const fs::path file = write_ui("splash.ui", splash_ui);
    // Shared by this function and both callbacks through a pointer to the stack, so neither
    // callback may still be installed when the test returns.
    struct State {
        bool saw_splash = false;
        bool guard_fired = false;
    } state;
    // Once the loop runs, close the splash as a window manager would.
    g_idle_add(+[](gpointer data) -> gboolean {
        // Runs inside the loop that run_splash starts, so the splash already exists by then.
        GList* all = gtk_window_list_toplevels();
        for (GList* w = all; w; w = w->next) {
            GtkWidget* widget = GTK_WIDGET(w->data);
            // The buildable name is the id from the UI file. Windows made without a builder have
            // none, and g_strcmp0 accepts that null.
            if (gtk_widget_get_visible(widget) && g_strcmp0(gtk_buildable_get_name(GTK_BUILDABLE(widget)), "w_splash") == 0) {
                static_cast<State*>(data)->saw_splash = true;
                gtk_widget_destroy(widget);
                // Destroying the window can drop other references to it, so the walk stops here
                // and no later entry is touched.
                break;
            }
        }
        g_list_free(all);
        return G_SOURCE_REMOVE;
    }, &state);
    // Keeps a loop that the destruction fails to end from hanging the run.
    const guint guard = g_timeout_add_seconds(60, +[](gpointer data) -> gboolean {
        static_cast<State*>(data)->guard_fired = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, &state);

    EXPECT_EQ(glimmet::run_splash(file, resdir), 0);
    EXPECT_TRUE(state.saw_splash);
    EXPECT_FALSE(state.guard_fired);
    // A guard that has fired removed itself by its return value, and removing it a second time
    // would raise a GLib warning. Otherwise it must go now, since it points at state.
    if (!state.guard_fired) g_source_remove(guard);
}

TEST_F(GlimmetTest, BadUiFilesFailAndLeaveNoWindow) {
    enum Kind { NotFound, Syntax, Value };
    struct Case {
        const char* name;
        std::optional<std::string> text;  // nothing: the file is not written
        Kind kind;
        std::string message;
    };
    // The rows follow the stages of loading: no file, text that does not parse, no object with the
    // wanted id, an object of the wrong class, and a class GTK does not know. An empty file is a
    // syntax error, unlike a missing one.
    const std::vector<Case> cases = {
        {"missing.ui", std::nullopt, NotFound, "UI file not found: "},
        {"malformed.ui", "<interface><object class=\"GtkWindow\" id=\"w_splash\">", Syntax, "not well-formed XML"},
        {"empty.ui", "", Syntax, "not well-formed XML: no root element"},
        {"nosplash.ui", ui(R"(<object class="GtkWindow" id="w_other"/>)"), Value, "no window with id w_splash"},
        {"notwindow.ui",
         ui(R"(<object class="GtkWindow" id="w_other"/><object class="GtkLabel" id="w_splash"/>)"), Value,
         "the object w_splash is a GtkLabel, not a window"},
        {"unknownclass.ui", ui(R"(<object class="GtkNoSuchThing" id="w_splash"/>)"), Value, "GtkNoSuchThing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = scratch / c.name;
        if (c.text) writefile(file, *c.text);
        // Counted afresh for each row, so windows that exist for other reasons do not matter. The
        // nosplash and notwindow rows do describe a window, w_other, which must be gone again
        // after the failure.
        const int before = toplevel_count();
        try {
            glimmet::Splash splash(file, resdir);
            ADD_FAILURE() << "accepted";
        } catch (const folvane::Error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(file.string()), std::string::npos) << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
            switch (c.kind) {
            case NotFound: EXPECT_NE(dynamic_cast<const folvane::FileNotFoundError*>(&e), nullptr); break;
            case Syntax: EXPECT_NE(dynamic_cast<const folvane::SyntaxError*>(&e), nullptr); break;
            case Value: EXPECT_NE(dynamic_cast<const folvane::ValueError*>(&e), nullptr); break;
            }
        }
        EXPECT_EQ(toplevel_count(), before) << "a window of the failed description survived";

        testing::internal::CaptureStderr();
        // The same file goes through the outer function, which must turn the exception into status
        // 1 and one prefixed message on stderr.
        EXPECT_EQ(glimmet::run_splash(file, resdir), 1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(err.starts_with("glimmet: ")) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(visible_toplevels(), 0);
    }
}

TEST_F(GlimmetTest, ADirectoryIsNotAUiFile) {
    // The path exists but is not a regular file, and it must give the same error type as a missing
    // one.
    EXPECT_THROW(glimmet::load_ui(elsewhere, resdir), folvane::FileNotFoundError);
}

// The real program, started as a separate process.
struct ProgramRun {
    // A raw wait status, to be read with WIFEXITED and WEXITSTATUS. It stays -1 when the program
    // could not be started.
    int status = -1;
    std::string out, err;
};

// Blocks until the program has ended and collects both output streams. The directory applies to
// the child alone, so the test's own current directory does not change.
ProgramRun run_program(const std::vector<std::string>& args, const fs::path& cwd, bool with_display = true) {
    std::vector<std::string> argv = {std::string(FOLVANE_BINARY_DIR) + "/glimmet"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers lead into the strings of argv, so argv must be complete before they are
    // taken; a later insertion could move the strings. The null entry ends the list.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    gchar** envp = g_get_environ();
    if (!with_display) {
        // Works on a copy of the environment. Each call takes over the array and returns the one
        // to use from then on, hence the assignments.
        envp = g_environ_unsetenv(envp, "DISPLAY");
        envp = g_environ_unsetenv(envp, "WAYLAND_DISPLAY");
    }
    ProgramRun r;
    gchar *out = nullptr, *err = nullptr;
    GError* error = nullptr;
    const bool ok = g_spawn_sync(cwd.c_str(), cargv.data(), envp, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                                 &err, &r.status, &error);
    g_strfreev(envp);
    EXPECT_TRUE(ok) << (error ? error->message : "");
    if (error) g_error_free(error);
    r.out = out ? out : "";
    r.err = err ? err : "";
    g_free(out);
    g_free(err);
    return r;
}

TEST_F(GlimmetTest, ProgramWithoutArgumentEndsAtOnceShowingNothing) {
    // Without a display too: it never gets as far as opening one.
    const ProgramRun r = run_program({}, elsewhere, false);
    // The exit code has a meaning only after a normal exit, so this is checked first.
    EXPECT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST_F(GlimmetTest, ProgramReportsBadUiFilesWithAFailureStatus) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing.ui", std::nullopt, "UI file not found"},
        {"malformed.ui", "<interface><object>", "not well-formed XML"},
        {"nosplash.ui", ui(R"(<object class="GtkWindow" id="w_other"/>)"), "no window with id w_splash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written into the directory the program starts in, so that the bare name passed below can
        // be found.
        if (c.text) writefile(elsewhere / c.name, *c.text);
        // A relative name, taken from the program's working directory.
        const ProgramRun r = run_program({c.name}, elsewhere);
        EXPECT_TRUE(WIFEXITED(r.status));
        EXPECT_NE(WEXITSTATUS(r.status), 0);
        EXPECT_TRUE(r.err.starts_with("glimmet: ")) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST_F(GlimmetTest, ProgramShowsTheSplashFromAnotherDirectory) {
    const fs::path uifile = folvane::utils::pycodedir({"glimmet.ui"});
    GError* error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file(folvane::utils::pycodedir({"splash.png"}).c_str(), &error);
    ASSERT_NE(image, nullptr) << error->message;
    // A different splash.png where the program starts.
    save_png(logo, elsewhere / "splash.png");

    std::vector<std::string> argv = {std::string(FOLVANE_BINARY_DIR) + "/glimmet", uifile.string()};
    std::vector<char*> cargv = {argv[0].data(), argv[1].data(), nullptr};
    GPid pid = 0;
    // Without the do-not-reap flag GLib would detach the child, and waitpid below could not
    // observe it. The null environment lets the child inherit the display.
    ASSERT_TRUE(g_spawn_async(elsewhere.c_str(), cargv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                              nullptr, &pid, &error))
        << error->message;

    // Wait until the splash image is on screen, or the program has ended.
    GdkWindow* root = gdk_get_default_root_window();
    const int sw = gdk_window_get_width(root), sh = gdk_window_get_height(root);
    const int iw = gdk_pixbuf_get_width(image), ih = gdk_pixbuf_get_height(image);
    bool found = false, ended = false;
    int fx = -1, fy = -1;
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!found && !ended && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // With WNOHANG the call returns 0 while the program runs and its pid once it has ended.
        // That also reaps it, so a true value here must prevent any later wait or signal.
        ended = waitpid(pid, &status, WNOHANG) == pid;
        GdkPixbuf* screen = gdk_pixbuf_get_from_window(root, 0, 0, sw, sh);
        // Tries each position where the image fits entirely and stops at the first match. With a
        // screen 768 high and an image 250 high, the last row tried is 518.
        for (int y = 0; !found && y + ih <= sh; ++y)
            for (int x = 0; !found && x + iw <= sw; ++x)
                if (matches_at(screen, image, x, y)) found = true, fx = x, fy = y;
        g_object_unref(screen);
    }
    // Catches a program that ended after the last check in the loop, for instance one that showed
    // the splash and then quit.
    if (!ended) ended = waitpid(pid, &status, WNOHANG) == pid;
    EXPECT_FALSE(ended) << "glimmet ended with status " << status;
    EXPECT_TRUE(found) << "the resource directory's splash.png is not on screen";
    if (found) {
        // Inside the 400 × 250 window centred on the screen.
        const int wx = (sw - 400) / 2, wy = (sh - 250) / 2;
        // On a 1280 by 1024 screen the window's corner is at (440, 387), so the image must lie
        // between 439 and 841 across and between 386 and 638 down.
        EXPECT_GE(fx, wx - 1);
        EXPECT_GE(fy, wy - 1);
        EXPECT_LE(fx + iw, wx + 400 + 1);
        EXPECT_LE(fy + ih, wy + 250 + 1);
    }
    if (!ended) {
        // The blocking wait collects the child so that no zombie stays behind. Both calls are
        // skipped for a child already reaped, whose pid may belong to another process by now.
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
    }
    g_spawn_close_pid(pid);
    g_object_unref(image);
}

}  // namespace
