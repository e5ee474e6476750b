#include "gui/mainthread.h"

#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>

#include <glib.h>

namespace folvane::gtk {

struct MainThreadLink::State {
    std::mutex mutex;
    std::condition_variable cv;
    bool closed = false;  // only changed on the main thread, under the mutex
};

namespace {

// One piece of work on its way to the main thread. It keeps the link's state alive
// so that it can still find out, when it finally runs, that the link was closed.
struct Job {
    std::shared_ptr<MainThreadLink::State> state;
    std::function<void()> fn;
    std::shared_ptr<bool> done;  // set when a waiting caller may go on
};

// The work handed over, in order. GLib's idle queue only says that there is something
// to run: the work itself passes through this queue under our own mutex, so that the
// hand-off is ordered in a way ThreadSanitizer can see (GLib's own locks it cannot).
struct Pending {
    std::mutex mutex;
    std::deque<Job> jobs;
};

Pending& pending() {
    // Kept for the life of the process: idle callbacks may still come after a link goes.
    static Pending* p = new Pending;
    return *p;
}

gboolean runnext(gpointer) {
    Job job;
    {
        std::lock_guard lock(pending().mutex);
        if (pending().jobs.empty()) return G_SOURCE_REMOVE;
        job = std::move(pending().jobs.front());
        pending().jobs.pop_front();
    }
    bool closed;
    {
        std::lock_guard lock(job.state->mutex);
        closed = job.state->closed;
    }
    if (!closed) {
        try {
            job.fn();
        } catch (const std::exception& e) {
            // Nothing may cross into the main loop.
            std::cerr << "plisset: " << e.what() << std::endl;
        }
    }
    if (job.done) {
        std::lock_guard lock(job.state->mutex);
        *job.done = true;
        job.state->cv.notify_all();
    }
    return G_SOURCE_REMOVE;
}

void handover(Job job) {
    {
        std::lock_guard lock(pending().mutex);
        pending().jobs.push_back(std::move(job));
    }
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, runnext, nullptr, nullptr);
}

}  // namespace

MainThreadLink::MainThreadLink() : state_(std::make_shared<State>()), main_(std::this_thread::get_id()) {}

MainThreadLink::~MainThreadLink() { close(); }

void MainThreadLink::close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->cv.notify_all();
}

bool MainThreadLink::call(std::function<void()> fn) {
    if (onmainthread()) {
        fn();
        return true;
    }
    auto done = std::make_shared<bool>(false);
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return false;
    }
    handover({state_, std::move(fn), done});
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return *done || state_->closed; });
    return *done && !state_->closed;
}

void MainThreadLink::post(std::function<void()> fn) { handover({state_, std::move(fn), nullptr}); }

}  // namespace folvane::gtk
