// Integration with the outside Scripture editor, Scrivona: finding the folders in which
// it keeps projects on this machine (from its registry settings and its usual folder
// names), writing a reference in the form it accepts, and, on Windows, handing it a
// reference to scroll to and bringing its window to the front.
//
// The editor's registry is the Windows registry on Windows; elsewhere the editor keeps it
// as XML files below ~/.config/scrivona/registry. Windows calls sit behind a small
// platform layer in editor.cpp, so everything else is the same on every system.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace folvane::utils {

// A folder that may hold the editor's projects: the path as found, where it was found,
// and whether it holds any project.
struct ScrivonaCandidate {
    std::string path;
    std::string label;
    bool has_projects = false;
};

// An open key of the editor's machine-wide registry settings.
class RegistryKey {
public:
    struct Impl;
    explicit RegistryKey(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    // The value's data as text; "" when the key has no such value.
    std::string queryvalue(const std::string& name) const;

private:
    std::shared_ptr<Impl> impl_;
};

// Opens the machine-wide key `path` ("Scrivona/8"): on Windows
// HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\Scrivona\8; elsewhere the file values.xml in
// ~/.config/scrivona/registry/LocalMachine/software/scrivona/8 (the path in lower case).
// nullopt when it does not exist or cannot be read.
std::optional<RegistryKey> openkey(const std::string& path);

// Every existing folder that the editor may keep projects in, each resolved folder once
// (the first label wins), in the order they are looked for.
std::vector<ScrivonaCandidate> find_scrivona_candidates();
// The first candidate's path, or nullopt.
std::optional<std::string> get_scrivonasettings();
// True when a subdirectory holds Settings.xml, scrivonaSettings.xml or a .sfm file (any
// case). A folder that cannot be listed holds none.
bool _dir_has_projects(const std::filesystem::path& path);

// "JASL 3.4" → "JAS 3:4": a book code (with an optional diglot letter), chapter "." verse
// becomes "BOOK C:V", dropping what follows; otherwise every digits.digits gets a colon.
std::string cleanScrivonaRef(const std::string& text);

// Windows: writes the reference where the editor looks for it, tells its windows to look,
// and brings it to the front 0.15 seconds later; true when the reference was handed over.
// Elsewhere always false.
bool sendRefToScrivona(const std::string& text);

// Windows: raises the first visible top-level window whose title holds "scrivona" (any
// case), restoring it when minimised. Always answers false, so that it can serve as a
// one-shot timer or idle callback.
bool bringScrivonaToForeground();

}  // namespace folvane::utils
