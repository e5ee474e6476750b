#include "finishing/finishing.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "errors.h"
#include "diff/pdfdiff.h"
#include "pdf/pdfobj.h"
#include "press/pdfsig.h"
#include "press/procpdf.h"
#include "press/pdfblender.h"
#include "utils/colours.h"
#include "utils/i18n.h"
#include "utils/logging.h"

namespace folvane::pdf {

using utils::_;

namespace {

fs::path maketmpdir() {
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
    fs::remove_all(tmpdir_, ec);
}

void FinishingChain::show_error(const std::string& message) {
    errored_ = true;
    reporter_(message);
}

void FinishingChain::run_action(const Action& action, const fs::path& input) {
    tmp_file_2 = tmpdir_ / (uuid4() + ".pdf");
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
        fs::remove(tmp, ec);
        throw;
    }
    fs::remove(from, ec);
}

bool haspdfext(const fs::path& p) {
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

const std::vector<std::pair<std::string, std::string>>& sheetsizes() {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"420mm, 594mm (A2)", "a2"},          {"297mm, 420mm (A3)", "a3"},
        {"210mm, 297mm (A4)", "a4"},          {"17in, 22in (ANSI C)", "431.8x558.8"},
        {"11in, 17in (ANSI B)", "279.4x431.8"}, {"8.5in, 11in (Letter)", "ltr"},
        {"353mm, 500mm (B3)", "353x500"},     {"250mm, 353mm (B4)", "250x353"},
        {"176mm, 250mm (B5)", "176x250"},
    };
    return table;
}

std::optional<std::string> _get_sheet_size(FinishingChain& chain, const std::string& text) {
    for (const auto& [label, name] : sheetsizes())
        if (label == text) return name;
    const size_t comma = text.find(',');
    if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos) {
        chain.show_error(_("Format of sheet dimensions not understood. Please specify in format \"width, height\""));
        return std::nullopt;
    }
    std::string millimetres[2];
    const std::string halves[2] = {text.substr(0, comma), text.substr(comma + 1)};
    for (int i = 0; i < 2; ++i) {
        const std::string& half = halves[i];
        double factor = 1;
        size_t unit = half.find("mm");
        if (unit == std::string::npos) {
            unit = half.find("in");
            factor = 25.4;
        }
        if (unit == std::string::npos) {
            chain.show_error(_("Unknown or unspecified unit!"));
            return std::nullopt;
        }
        auto number = utils::parsefloat(half.substr(0, unit));
        if (!number)
            throw ValueError(fmt::format("could not convert the sheet dimension '{}' to a number", half));
        millimetres[i] = utils::pyfloat(*number * factor);
    }
    return millimetres[0] + "x" + millimetres[1];
}

std::string spotcolorstring(const std::array<double, 3>& c) {
    // Channels count in 256ths, as the colour-string reader divides them.
    return fmt::format("rgb({}, {}, {})", utils::pyfloat(c[0] * 256), utils::pyfloat(c[1] * 256),
                       utils::pyfloat(c[2] * 256));
}

void _run_overlay(FinishingChain&, const fs::path& in, const fs::path& out, const OverlaySettings& settings) {
    blend_pdf(in.string(), out.string(), std::nullopt, std::nullopt, settings.mirrored);
}

void _run_procpdf(FinishingChain&, const fs::path& in, const fs::path& out, const FormatSettings& settings,
                  const ErrorReporter& doError) {
    procpdf(out.string(), in.string(), settings.format, doError, {}, false,
            {.spotcolor = spotcolorstring(settings.spotcolor),
             .spottolerance = settings.spottolerance,
             .scaletofit = settings.scaletofit,
             .output_filepath = out.string()});
}

void _run_pdfsig(FinishingChain& chain, const fs::path& in, const fs::path& out,
                 const RepaginateSettings& settings, const ErrorReporter& doError) {
    auto name = _get_sheet_size(chain, settings.sheetsize);
    if (!name) return;
    const auto [width, height] = get_page_size(*name);
    int pages = 1;
    try {
        pages = std::stoi(settings.pagesperside);
    } catch (const std::exception&) {
        throw ValueError(fmt::format("pages per side '{}' is not a whole number", settings.pagesperside));
    }
    procpdf(out.string(), in.string(), "None", doError, {}, false,
            {.sheetsize = fmt::format("{} pt, {} pt", width, height),
             .pgsperspread = pages,
             .sheetsinsigntr = settings.sheetspersignature,
             .foldcutmargin = settings.foldcutmargin,
             .cropmarks = settings.cropmarks,
             .ifrtl = settings.rtl ? "True" : "False",
             .foldfirst = settings.foldfirst,
             .scaletofit = settings.scaletofit,
             .output_filepath = out.string()});
}

void _run_pdfdiff(FinishingChain& chain, const fs::path& in, const fs::path& out, const DiffSettings& settings,
                  const ErrorReporter& doError) {
    if (!settings.base || settings.base->empty()) {
        chain.show_error(_("You need to select a file for computing the diff!"));
        return;
    }
    if (!haspdfext(*settings.base)) {
        chain.show_error(_("You must select a file with .pdf extension for computing the diff."));
        return;
    }
    auto rgb8 = [](const std::array<int, 3>& c) {
        return Rgb8{uint8_t(c[0]), uint8_t(c[1]), uint8_t(c[2])};
    };
    createDiff(in.string(), settings.base->string(), out.string(), doError,
               {.color = rgb8(settings.color), .onlydiffs = settings.onlydiffs, .oldcolor = rgb8(settings.oldcolor),
                .limit = settings.limit});
}

}  // namespace folvane::pdf
