// The conversation between the visual diff and its rendering helper, pdfdiff-render:
// what both sides of the socket must agree on. Only the diff and the helper include it.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace folvane::pdf {
namespace renderproto {

// ---------------------------------------------------------------------------------------
// The conversation between a caller and its rendering helper.
//
// The caller creates a socket pair and `slotcount` memory files. The helper gets its end of
// the socket as fd 3 and the memory files as fds 4, 5, ... It renders page after page into
// the slots in turn (page i into slot i mod slotcount), growing a memory file when a page
// needs more room (never shrinking it, so the caller's mappings stay valid), and announces
// each page with a message. Before reusing a slot it waits for the caller to send that
// slot's number back as one byte. So the helper runs at most `slotcount` pages ahead, and
// a page's pixels are never copied between the processes.

constexpr int helper_socket_fd = 3;
constexpr int helper_first_slot_fd = 4;
constexpr int slotcount = 2;
constexpr const char* helper_name = "pdfdiff-render";

enum class MsgKind : int32_t {
    Opened = 1,   // page = number of pages
    Page = 2,     // page, slot, width, height, stride
    Skipped = 3,  // page could not be fetched
    Failed = 4,   // textlen bytes of message follow; the helper exits
    Done = 5,     // no more pages
};

struct Msg {
    MsgKind kind;
    int32_t page = 0;
    int32_t slot = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
    int32_t textlen = 0;
    int32_t reserved = 0;
};

inline bool writeall(int fd, const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += k;
        n -= size_t(k);
    }
    return true;
}

}  // namespace renderproto
}  // namespace folvane::pdf
