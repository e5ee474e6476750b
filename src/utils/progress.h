// How a running action tells its caller (the window, or plisset-cli on a terminal)
// how far it is, and learns that the user cancelled. The caller hands a PageProgress
// to each action; the action calls it from its own thread after each page it finishes.
#pragma once

#include <functional>
#include <stdexcept>

namespace folvane {

// Pages done out of total pages of the running action (total may change once, when
// an action learns its page count late). Returns false once the run is cancelled:
// the action then stops by throwing RunCancelled, leaving its output unwritten.
using PageProgress = std::function<bool(int done, int total)>;

// Ends a cancelled run. Raised between actions by the window, and inside an action
// when PageProgress answered false.
struct RunCancelled : std::runtime_error {
    RunCancelled() : std::runtime_error("cancelled") {}
};

}  // namespace folvane
