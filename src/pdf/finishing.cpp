/*
 * Runs a list of PDF actions one after another through temporary files and moves the last result
 * to the output path. process() checks its input first, then run_action() hands each action the
 * file that the previous one wrote: tmp_file_1 is the latest finished result, tmp_file_2 the file
 * being written. Actions report problems through show_error(), whose flag ends the loop once the
 * current action returns, while exceptions go straight to the caller. The temporary directory
 * lives as long as the chain object.
 */
#include "pdf/finishing.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "errors.h"
#include "pdf/pdfobj.h"
#include "utils/i18n.h"
#include "utils/logging.h"

namespace folvane::pdf {

using utils::_;

namespace {

fs::path maketmpdir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string; afterwards the same string holds the name of the new directory.
    std::string pattern = (fs::temp_directory_path() / "plisset-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "creating a temporary directory");
    return pattern;
}

}  // namespace

FinishingChain::FinishingChain(std::function<void(const std::string&)> reporter)
    : reporter_(std::move(reporter)), tmpdir_(maketmpdir()) {}

FinishingChain::~FinishingChain() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(tmpdir_, ec);
}

void FinishingChain::show_error(const std::string& message) {
    errored_ = true;
    reporter_(message);
}

void FinishingChain::run_action(const Action& action, const fs::path& input) {
    tmp_file_2 = tmpdir_ / (uuid4() + ".pdf");
    // `in` may refer to tmp_file_1 itself, so that member must keep its value until the action has
    // returned. If the action throws, it still names the previous result.
    const fs::path& in = tmp_file_1.empty() ? input : tmp_file_1;
    action(*this, in, tmp_file_2);
    tmp_file_1 = tmp_file_2;
}

std::optional<fs::path> FinishingChain::process(const std::optional<fs::path>& input,
                                                const fs::path& output,
                                                const std::vector<Action>& actions) {
    errored_ = false;
    tmp_file_1.clear();
    tmp_file_2.clear();

    if (!input || input->empty()) {
        show_error(_("You need to select an input file!"));
        return std::nullopt;
    }
    if (!haspdfext(*input)) {
        show_error(_("You must select an input file with a .pdf extension."));
        return std::nullopt;
    }
    if (actions.empty()) {
        show_error(_("There is nothing to do! Select at least one action before clicking Process."));
        return std::nullopt;
    }
    for (const auto& action : actions) {
        run_action(action, *input);
        // An action that reports a problem returns normally, so the flag is tested after each one.
        // The output has not been touched at this point, because the move comes after the loop.
        if (errored_) return std::nullopt;
    }
    std::error_code ec;
    if (!tmp_file_1.empty() && fs::exists(tmp_file_1, ec)) {
        movefile(tmp_file_1, output);
        tmp_file_1.clear();
        tmp_file_2.clear();
    }
    if (!fs::exists(output, ec)) {
        show_error(_("File not created as expected!"));
        return std::nullopt;
    }
    return output;
}

std::string uuid4() {
    unsigned char b[16];
    size_t got = 0;
    while (got < sizeof b) {
        // getrandom may be interrupted or deliver fewer bytes than asked for, so the loop
        // continues from `got` until all 16 are filled.
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<size_t>(n);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string s;
    s.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += fmt::format("{:02x}", b[i]);
    }
    return s;
}

void movefile(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return;
    if (ec != std::errc::cross_device_link)
        throw std::system_error(ec, fmt::format("moving {} to {}", from.string(), to.string()));
    // Another file system: copy beside the target first, so that `to` is either the
    // old file or the whole new one, never half of it.
    fs::path tmp = to;
    tmp += "." + uuid4() + ".tmp";
    try {
        fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
        fs::rename(tmp, to);
    } catch (...) {
        // Errors of this cleanup go into `ec` and are ignored, so the caller sees the exception
        // that stopped the copy.
        fs::remove(tmp, ec);
        throw;
    }
    // The target is complete by now, so a source that cannot be deleted does not count as a
    // failure.
    fs::remove(from, ec);
}

bool haspdfext(const fs::path& p) {
    // The comparison is case-sensitive: "a.pdf" passes and "a.PDF" does not.
    const std::string s = p.string();
    return s.size() >= 4 && s.compare(s.size() - 4, 4, ".pdf") == 0;
}

void watermarkpdf(const fs::path& in, const fs::path& watermark, const fs::path& out) {
    PdfDocument doc = PdfDocument::open(in.string());
    PdfDocument mark = PdfDocument::open(watermark.string());
    if (mark.pages().empty())
        throw ValueError(fmt::format("{}: the watermark PDF has no pages", watermark.string()));
    const Obj markpage = mark.pages().front();
    for (Obj& page : doc.pages()) {
        PageMerge merge(page);
        merge.add(markpage, true);
        merge.render();
    }
    PdfWriter writer(out.string(), {.trailer = doc.trailer()});
    writer.write();
}

void _run_watermark(FinishingChain& chain, const std::optional<fs::path>& watermark,
                    const fs::path& in, const fs::path& out) {
    // Both refusals return without writing `out`; the flag set by show_error() makes process()
    // stop before it would use the file.
    if (!watermark || watermark->empty()) {
        chain.show_error(_("You need to select a file for the watermark!"));
        return;
    }
    if (!haspdfext(*watermark)) {
        chain.show_error(_("You must select a file with .pdf extension for the watermark."));
        return;
    }
    watermarkpdf(in, *watermark, out);
}

}  // namespace folvane::pdf
