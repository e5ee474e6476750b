#include "tarnel/validating/deepstack.h"

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#define DEEPSTACK_PTHREAD 1
#endif

namespace tarnel::validating {

namespace {

// What a walk may still use below the guard: the deepest single step of the engine (a
// regular-expression match, a message being built) stays well within it.
constexpr uintptr_t kMargin = uintptr_t(256) << 10;

#ifdef DEEPSTACK_PTHREAD
struct Job {
    const std::function<void()>* fn;
    std::exception_ptr error;
};

void* runjob(void* p) {
    auto* job = static_cast<Job*>(p);
    try {
        (*job->fn)();
    } catch (...) {
        job->error = std::current_exception();
    }
    return nullptr;
}
#endif

}  // namespace

void ondeepstack(const std::function<void()>& fn) {
#ifdef DEEPSTACK_PTHREAD
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
        Job job{&fn, nullptr};
        pthread_t t;
        bool made = pthread_attr_setstacksize(&attr, kDeepStack) == 0 && pthread_create(&t, &attr, runjob, &job) == 0;
        pthread_attr_destroy(&attr);
        if (made) {
            pthread_join(t, nullptr);
            if (job.error) std::rethrow_exception(job.error);
            return;
        }
    }
#endif
    fn();
}

StackGuard::StackGuard() {
    auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    uintptr_t size = uintptr_t(1) << 20;  // assumed where the thread cannot tell
#if defined(__linux__) && defined(DEEPSTACK_PTHREAD)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* base = nullptr;
        size_t len = 0;
        if (pthread_attr_getstack(&attr, &base, &len) == 0 && base) {
            uintptr_t low = reinterpret_cast<uintptr_t>(base);
            if (here > low) size = here - low;
        }
        pthread_attr_destroy(&attr);
    }
#endif
    limit_ = size > 2 * kMargin ? here - size + kMargin : here - size / 2;
}

}  // namespace tarnel::validating
