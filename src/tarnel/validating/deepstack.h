// Stack room for the validating reader and writer. Both walk by recursion: the reader
// backtracks through nested groups (several kilobytes of stack for each level of nested
// markers), the writer through nested elements. A parse therefore runs on a thread of its
// own with a large stack (`ondeepstack`), counts the elements it has open against a
// limit, and a `StackGuard` stops it with an error, never a crash, when its stack runs
// low for any other reason (a grammar that recurses deeply without making elements).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>

namespace tarnel::validating {

// Markers (reader) or elements (writer) that may be open inside one another. Real books
// nest fewer than ten.
inline constexpr int kMaxNesting = 500;

// Runs fn on a thread whose stack holds kDeepStack bytes and waits for it; an exception
// fn raises is raised again here. Where no such thread can be made, fn runs here. The
// size is room for kMaxNesting levels many times over, and stays below the 64 MB that
// AddressSanitizer can clean up after an exception.
inline constexpr size_t kDeepStack = size_t(60) << 20;
void ondeepstack(const std::function<void()>& fn);

// Knows where the current thread's stack ends; `low()` is true when less than a margin is
// left below the caller's frame.
class StackGuard {
public:
    StackGuard();
    bool low() const {
        return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < limit_;
    }

private:
    uintptr_t limit_ = 0;
};

}  // namespace tarnel::validating
