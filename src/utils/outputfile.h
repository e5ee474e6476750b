// Writing a program's result where the user asked for it, without ever leaving half a
// file or losing what was there:
//   - "-" is standard output;
//   - a symbolic link is followed and its target written (the link stays a link);
//   - a FIFO or a device is written in place, since renaming over it would replace it;
//   - anything else is written to a hidden temporary file beside the target and renamed
//     into place, so the old file survives every failure; an existing file keeps its
//     permissions (and, where allowed, its owner);
//   - a temporary file being written when INT, TERM or HUP arrives is removed before the
//     program ends by that signal.
// A failure throws folvane::Error with one line naming the user's file and the cause, as
// "out.usx: cannot write: No space left on device".
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

namespace folvane::utils {

void writeoutput(const std::string& path, std::string_view bytes);

// The same for output made in pieces: `write` puts it into the stream it is given, which
// goes to the file as it comes, so a large result is never held whole. When `write`
// throws, the temporary file is removed, the old file stays and the exception passes on.
using OutputWriter = std::function<void(std::ostream&)>;
void writeoutput(const std::string& path, const OutputWriter& write);

// The file a write to `path` changes: `path` itself, or the end of its chain of symbolic
// links. Throws folvane::Error for a loop of links.
std::string outputtarget(const std::string& path);

// Keeps a temporary file's name so that a signal that ends the program removes it. A
// program that writes its own temporary files holds one of these while they exist.
class TemporaryGuard {
public:
    explicit TemporaryGuard(const std::string& path);
    ~TemporaryGuard();
    TemporaryGuard(const TemporaryGuard&) = delete;
    TemporaryGuard& operator=(const TemporaryGuard&) = delete;

private:
    int slot_;
};

}  // namespace folvane::utils
