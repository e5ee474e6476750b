/*
 * Finds the folders where an outside editor keeps its projects and passes references to that
 * editor. Its machine-wide settings are read through openkey and RegistryKey, from the Windows
 * registry in one platform branch and from XML files in the other; the folder search combines them
 * with fixed folder names. Handing over a reference runs in a fixed order: write a per-user
 * registry value, broadcast a message, then raise the editor's window from a detached thread. Off
 * Windows that path ends at its first check, since the winapi functions there are stubs.
 */
#include "utils/editor.h"

#include <chrono>
#include <cstdint>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <glib.h>
#include <pugixml.hpp>

#include "utils/logging.h"
#include "utils/paths.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace folvane::utils {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return logger("editor"); }

std::string lowercase(const std::string& s) {
    // GLib hands over a new buffer, which is freed only after its text has been copied.
    gchar* l = g_utf8_strdown(s.c_str(), gssize(s.size()));
    std::string out(l);
    g_free(l);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The platform layer: the registry and the window system. Off Windows the registry is the
// editor's XML files and there is no window system to talk to: the winapi calls do nothing.

namespace {

enum class KeyWrite { Written, NoKey, Failed };

struct TopWindow {
    uintptr_t handle;
    std::string title;
};

}  // namespace

#if defined(_WIN32)

namespace {

// Asks for the size first and converts in a second call. With an explicit length no terminator is
// counted, so the two bytes of "é" give n = 1. Empty input returns early because the API treats a
// length of zero as an error.
std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::string errortext(LONG code) {
    wchar_t buf[512] = {0};
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, DWORD(code), 0, buf, 512,
                   nullptr);
    return narrow(buf);
}

struct Window {
    HWND handle;
    std::string title;
};

// Called by EnumWindows for each top-level window; out must be the address of a
// std::vector<Window>, as visibletitledwindows passes. Returning TRUE for skipped windows too
// keeps the enumeration going.
BOOL CALLBACK collectwindow(HWND hwnd, LPARAM out) {
    if (!IsWindowVisible(hwnd)) return TRUE;
    const int len = GetWindowTextLengthW(hwnd);
    if (len <= 0) return TRUE;
    std::wstring title(size_t(len) + 1, L'\0');
    const int got = GetWindowTextW(hwnd, title.data(), len + 1);
    title.resize(size_t(got > 0 ? got : 0));
    if (!title.empty()) reinterpret_cast<std::vector<Window>*>(out)->push_back({hwnd, narrow(title)});
    return TRUE;
}

}  // namespace

// Owns the open key. Copies of a RegistryKey share one Impl, so the handle is closed once, with
// the last of them.
struct RegistryKey::Impl {
    HKEY key = nullptr;
    ~Impl() {
        if (key) RegCloseKey(key);
    }
};

std::optional<RegistryKey> openkey(const std::string& path) {
    std::string sub = "SOFTWARE\\WOW6432Node\\" + path;
    for (char& c : sub)
        if (c == '/') c = '\\';
    auto impl = std::make_shared<RegistryKey::Impl>();
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, widen(sub).c_str(), 0, KEY_READ, &impl->key) != ERROR_SUCCESS) {
        // Leaves the destructor nothing to close after a failed open.
        impl->key = nullptr;
        return std::nullopt;
    }
    return RegistryKey(std::move(impl));
}

std::string RegistryKey::queryvalue(const std::string& name) const {
    DWORD type = 0, size = 0;
    const std::wstring wname = widen(name);
    if (RegQueryValueExW(impl_->key, wname.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return "";
    // size is in bytes. The extra element guarantees a terminator even if the stored data has
    // none: 8 bytes give 4 + 1 characters. The text is then cut at the first zero.
    std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(impl_->key, wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
        ERROR_SUCCESS)
        return "";
    data.resize(wcsnlen(data.c_str(), data.size()));
    return narrow(data);
}

namespace {
namespace winapi {

constexpr bool present = true;

// Opens the key but does not create it; an absent key, like any other failure to open, is NoKey.
// error is set only with Failed.
KeyWrite setuserkeydefault(const std::string& keypath, const std::string& text, std::string& error) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, widen(keypath).c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return KeyWrite::NoKey;
    const std::wstring value = widen(text);
    // The null name addresses the key's default value. The size is in bytes and counts the
    // terminator, as REG_SZ data needs: "JAS" takes (3 + 1) * 2 = 8.
    const LONG rc = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                   DWORD((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    if (rc == ERROR_SUCCESS) return KeyWrite::Written;
    error = errortext(rc);
    return KeyWrite::Failed;
}

void allowanyforeground() { AllowSetForegroundWindow(ASFW_ANY); }

// Programs that register the same name get the same number, which lets separate processes agree on
// a message; 0 means failure.
unsigned registermessage(const std::string& name) { return RegisterWindowMessageW(widen(name).c_str()); }

void broadcast(unsigned msg, uintptr_t wparam, intptr_t lparam) {
    PostMessageW(HWND_BROADCAST, msg, WPARAM(wparam), LPARAM(lparam));
}

std::vector<TopWindow> visibletitledwindows() {
    std::vector<Window> windows;
    EnumWindows(collectwindow, reinterpret_cast<LPARAM>(&windows));
    std::vector<TopWindow> out;
    for (const auto& w : windows) out.push_back({reinterpret_cast<uintptr_t>(w.handle), w.title});
    return out;
}

void raise(uintptr_t handle) {
    const HWND w = reinterpret_cast<HWND>(handle);
    if (IsIconic(w)) ShowWindow(w, SW_RESTORE);
    // Windows lets only the foreground thread hand the foreground on, so borrow its input.
    const DWORD mine = GetCurrentThreadId();
    const DWORD theirs = GetWindowThreadProcessId(w, nullptr);
    AttachThreadInput(mine, theirs, TRUE);
    BringWindowToTop(w);
    SetForegroundWindow(w);
    // Undoes the attachment above with the same pair of threads; without it the two would go on
    // sharing their input state.
    AttachThreadInput(mine, theirs, FALSE);
}

}  // namespace winapi
}  // namespace

#else  // the editor's XML registry

struct RegistryKey::Impl {
    pugi::xml_document doc;
};

std::optional<RegistryKey> openkey(const std::string& path) {
    const fs::path file = userhome() / ".config" / "scrivona" / "registry" / "LocalMachine" / "software" /
                          lowercase(path) / "values.xml";
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    auto impl = std::make_shared<RegistryKey::Impl>();
    if (!impl->doc.load_file(file.c_str())) {
        log()->debug("Unreadable Scrivona registry file {}", file.string());
        return std::nullopt;
    }
    return RegistryKey(std::move(impl));
}

std::string RegistryKey::queryvalue(const std::string& name) const {
    // Searches the whole tree, at any depth, for the first value element with this name. The name
    // is compared in its exact case, although openkey lowers the path.
    const pugi::xml_node node = impl_->doc.find_node([&](const pugi::xml_node& n) {
        return std::string_view(n.name()) == "value" && n.attribute("name").value() == name;
    });
    return node ? node.text().get() : "";
}

namespace {
namespace winapi {

constexpr bool present = false;

KeyWrite setuserkeydefault(const std::string&, const std::string&, std::string&) { return KeyWrite::NoKey; }
void allowanyforeground() {}
unsigned registermessage(const std::string&) { return 0; }
void broadcast(unsigned, uintptr_t, intptr_t) {}
std::vector<TopWindow> visibletitledwindows() { return {}; }
void raise(uintptr_t) {}

}  // namespace winapi
}  // namespace

#endif

bool sendRefToScrivona(const std::string& text) {
    if (!winapi::present) return false;
    const std::string keypath = "Software\\Corvesta\\Rerez\\ScriptureReference";
    std::string error;
    switch (winapi::setuserkeydefault(keypath, text, error)) {
    case KeyWrite::NoKey:
        log()->debug("Scrivona registry key not found: {}", keypath);
        return false;
    case KeyWrite::Failed:
        log()->debug("Could not write Scrivona registry key: {}", error);
        return false;
    case KeyWrite::Written:
        break;
    }
    log()->debug("Set Scrivona ref to: {}", text);
    // The editor reads the value when the message reaches it, so the value is written first.
    winapi::allowanyforeground();
    // A zero id means registration failed, and the broadcast is skipped. The answer stays true,
    // because it reports that the value was written.
    if (const unsigned msg = winapi::registermessage("CorvestaFocus")) winapi::broadcast(msg, 1, 0);
    // The wait runs on its own thread so that the caller is not held up for 150 ms. The lambda
    // captures nothing, so it can outlive this call.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        bringScrivonaToForeground();
    }).detach();
    return true;
}

bool bringScrivonaToForeground() {
    for (const auto& w : winapi::visibletitledwindows()) {
        if (lowercase(w.title).find("scrivona") == std::string::npos) continue;
        winapi::raise(w.handle);
        break;
    }
    return false;
}

// ---------------------------------------------------------------------------------------

bool _dir_has_projects(const fs::path& path) {
    // Looks exactly one level down: path/ABC/Settings.xml counts, path/Settings.xml does not. With
    // ec given, a folder that cannot be opened yields an empty iteration instead of an exception.
    std::error_code ec;
    for (const auto& sub : fs::directory_iterator(path, ec)) {
        if (!sub.is_directory(ec)) continue;
        for (const auto& f : fs::directory_iterator(sub.path(), ec)) {
            const std::string name = f.path().filename().string();
            if (name == "Settings.xml" || name == "scrivonaSettings.xml") return true;
            // The size test keeps the subtraction from wrapping on short names. Only the extension
            // ignores case: "41JAS.SFM" counts, "settings.xml" does not.
            if (name.size() >= 4 && lowercase(name.substr(name.size() - 4)) == ".sfm") return true;
        }
    }
    return false;
}

// The order of the proposals matters, as the front entry becomes the answer of
// get_scrivonasettings. A folder without projects is listed too, with has_projects false.
std::vector<ScrivonaCandidate> find_scrivona_candidates() {
    std::vector<ScrivonaCandidate> out;
    std::set<fs::path> seen;
    auto propose = [&](const std::string& path, const std::string& label) {
        std::error_code ec;
        if (path.empty() || !fs::is_directory(path, ec)) return;
        // Symbolic links and ".." are resolved so that two spellings of one folder compare equal
        // in seen; if that fails, the path is only tidied as text. The candidate still carries the
        // path as it was proposed.
        fs::path resolved = fs::canonical(path, ec);
        if (ec) resolved = fs::absolute(path, ec).lexically_normal();
        if (!seen.insert(resolved).second) return;
        ScrivonaCandidate c{path, label, _dir_has_projects(path)};
        log()->debug("Found Scrivona candidate: \"{}\" ({}, has_projects={})", c.path, c.label, c.has_projects);
        out.push_back(std::move(c));
    };
    const fs::path home = userhome();
    propose((home / ".scrivona-10-studio" / "projects" / "Scrivona 9 Projects").string(), "Scrivona 10 Studio");
    if (auto key = openkey("Scrivona/8")) propose(key->queryvalue("Settings_Directory"), "Scrivona (registry)");
    for (int version : {9, 8}) {
#if defined(_WIN32)
        for (char drive = 'C'; drive <= 'Z'; ++drive) {
            std::error_code ec;
            // Absent drives are passed over. The version loop is the outer one, so version 9 on
            // drive Z comes before version 8 on drive C.
            if (!fs::exists(fmt::format("{}:\\", drive), ec)) continue;
            propose(fmt::format("{}:\\My Scrivona {} Projects", drive, version),
                    fmt::format("Scrivona {} Projects (drive {})", version, drive));
        }
#elif defined(__APPLE__)
        propose((home / "Library" / "Application Support" / "scrivonalite" / fmt::format("Scrivona{}Projects", version))
                    .string(),
                fmt::format("Scrivona {} Projects", version));
#else
        const std::string label = fmt::format("Scrivona {} Projects", version);
        propose((home / fmt::format("My Scrivona {} Projects", version)).string(), label);
        propose((home / fmt::format("Scrivona{}Projects", version)).string(), label);
#endif
    }
#if !defined(_WIN32) && !defined(__APPLE__)
    propose((home / "My Scrivona Projects").string(), "Scrivona Projects");
#endif
    if (out.empty()) log()->debug("No Scrivona project directories found on this machine");
    return out;
}

std::optional<std::string> get_scrivonasettings() {
    auto candidates = find_scrivona_candidates();
    if (candidates.empty()) return std::nullopt;
    return candidates.front().path;
}

std::string cleanScrivonaRef(const std::string& text) {
    static const std::regex full(R"(^([A-Z1-3]{3})[LRABCDEFG]?\s*(\d+)\.(\d+))");
    static const std::regex loose(R"((\d+)\.(\d+))");
    std::string s = text;
    // On text of white space alone find_first_not_of gives npos and the whole string goes; the
    // next line then erases from npos + 1, which is 0.
    s.erase(0, s.find_first_not_of(" \t\r\n\f\v"));
    s.erase(s.find_last_not_of(" \t\r\n\f\v") + 1);
    std::smatch m;
    // The optional letter after the three-character code is matched but not captured: "1COL
    // 13.4-7" gives "1CO 13:4".
    if (std::regex_search(s, m, full)) return m.str(1) + " " + m.str(2) + ":" + m.str(3);
    // Reached when the text does not begin with a book code, chapter and verse: "3.4-3.7" becomes
    // "3:4-3:7", and "3:4" passes unchanged.
    return std::regex_replace(s, loose, "$1:$2");
}

}  // namespace folvane::utils
