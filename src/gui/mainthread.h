// Hands work from a worker thread to the GTK main thread. GTK may only be used on
// the main thread, so a worker that wants to show something posts it here; when it
// needs the answer (an error dialog the user must close) it waits for it.
//
// The link is shared by the window and its workers. Once the window closes it,
// nothing more runs on the main thread and every waiting worker is released, so a
// window going away never leaves a worker blocked.
#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace folvane::gtk {

class MainThreadLink {
public:
    // Made on the main thread, which it remembers.
    MainThreadLink();
    ~MainThreadLink();
    MainThreadLink(const MainThreadLink&) = delete;
    MainThreadLink& operator=(const MainThreadLink&) = delete;

    // Runs fn on the main thread and waits until it has run (or the link was
    // closed). On the main thread itself fn runs at once. Returns whether fn ran.
    bool call(std::function<void()> fn);
    // Runs fn on the main thread later; never waits.
    void post(std::function<void()> fn);
    // Main thread: drops pending work and releases waiting workers.
    void close();

    bool onmainthread() const { return std::this_thread::get_id() == main_; }

    struct State;  // shared with the work on its way to the main thread

private:
    std::shared_ptr<State> state_;
    std::thread::id main_;
};

}  // namespace folvane::gtk
