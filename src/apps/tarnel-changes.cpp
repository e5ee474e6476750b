// tarnel-changes: applies a changes file to USFM books.
//   tarnel-changes CHANGES INPUT... [-o OUT] [--pass NAME] [--encoding NAME]
// Each book's code comes from its \id line. With one input, OUT is the output file (or a
// folder to write into); with several it is a folder. Without -o the results go to
// standard output. Broken changes are reported on standard error with their file and
// line; the other changes still apply, and the exit status is then 1.
//
// A book is read as UTF-8 and refused, naming its first line that is not, when it is not
// UTF-8 throughout; --encoding names the code page it is written in instead. Nothing in a
// book is changed but what a change asks for.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <glib.h>

#include "changes/changes.h"
#include "changes/runner.h"
#include "errors.h"
#include "tarnel/extension.h"
#include "utils/cliconv.h"
#include "utils/encodings.h"
#include "utils/outputfile.h"

namespace fs = std::filesystem;
using namespace folvane::changes;

namespace {

constexpr const char* Program = "tarnel-changes";

std::optional<std::string> bookcode(const std::string& text) {
    static const Regex id(R"(^\s*\\id\s+(\S+))", Regex::Multiline);
    auto m = id.search(text);
    if (!m) return std::nullopt;
    std::string code(m->group(1)->substr(0, 3));
    for (char& c : code) c = g_ascii_toupper(c);
    return code;
}

// The book's text as UTF-8: read through the code page when one is given, else refused
// unless it is UTF-8 throughout. Throws folvane::Error naming the file.
std::string readbook(const std::string& path, const std::string& encoding) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (!in) throw folvane::FileNotFoundError(fmt::format("{}: cannot read it", path));
    std::string bytes = std::move(ss).str();
    if (!encoding.empty()) return folvane::utils::TextReader(std::move(bytes), encoding, path).read();
    const gchar* bad = nullptr;
    if (!g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), &bad)) {
        size_t line = 1 + static_cast<size_t>(std::count(static_cast<const char*>(bytes.data()), bad, '\n'));
        throw folvane::ValueError(
            fmt::format("{}: line {} is not UTF-8; use --encoding to name its code page", path, line));
    }
    return bytes;
}

// The cores this process may run on (taskset and container limits count, unlike
// std::thread::hardware_concurrency); with one, the books are changed on the main thread.
size_t usablecores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// The message for the failure being handled while reading or changing input; a failure of
// any other kind goes on.
std::string failure(const std::string& input) {
    try {
        throw;
    } catch (const folvane::TypeError& e) {
        return fmt::format("{}: {}: {}", Program, input, e.what());
    } catch (const std::bad_alloc&) {
        return fmt::format("{}: {}: not enough memory", Program, input);
    } catch (const folvane::Error& e) {
        return fmt::format("{}: {}", Program, e.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Apply a changes file to USFM books"};
    folvane::cli::conventions(app, Program);
    std::string changes;
    std::vector<std::string> inputs;
    std::string out;
    std::string pass = "default";
    std::string encoding;
    bool replaceinput = false;
    app.add_option("CHANGES", changes, "The changes file")->required()->check(CLI::ExistingFile);
    app.add_option("INPUT", inputs, "USFM books to change")->required()->check(CLI::ExistingFile);
    app.add_option("-o,--output", out, "Output file for one input, or a folder for several (default, or -: standard output)");
    app.add_option("--pass", pass, "The pass of the changes file to apply (default: default)");
    app.add_option("--encoding", encoding,
                   "The code page the books are written in (such as cp1252), when it is not UTF-8");
    app.add_flag("--replace-input", replaceinput, "Allow writing a book over itself");
    if (int rc = folvane::cli::parse(app, argc, argv); rc >= 0) return rc;
    if (out == "-") out.clear();
    if (!encoding.empty()) {
        try {
            folvane::utils::TextReader("", encoding, "--encoding");
        } catch (const folvane::Error&) {
            return folvane::cli::usage_error(app, fmt::format("unknown encoding {}", encoding));
        }
    }

    bool broken = false;
    std::set<std::string> said;  // each message once, though a broken change fails in every book
    auto report = [&](const std::string& msg) {
        broken = true;
        if (said.insert(msg).second) fmt::print(stderr, "{}\n", msg);
    };
    bool todir = !out.empty() && (inputs.size() > 1 || fs::is_directory(out));
    if (todir) {
        std::error_code ec;
        fs::create_directories(out, ec);
        if (ec) {
            fmt::print(stderr, "{}: cannot make the folder {}: {}\n", Program, out, ec.message());
            return 1;
        }
    }

    // Books are changed in worker threads, each on its own text; what a book says (messages,
    // its output) is held with it and given out here in the order of the inputs, so that
    // the output and the messages are those of changing the books one after another.
    struct Job {
        std::string input;
        std::vector<std::pair<bool, std::string>> msgs;  // (a report of a broken change?, text)
        std::optional<std::string> book, text, result;
        bool done = false;
    };
    std::vector<Job> jobs(inputs.size());
    std::mutex mu;
    std::condition_variable ready;  // a book was changed
    std::condition_variable queued;  // a book waits to be changed, or the work ends
    std::deque<Job*> waiting;
    bool closing = false;

    // The changes file is read once, for no book in particular; each book takes the changes
    // that can touch it, bound to its verse bridges.
    ReadOptions opts;
    opts.grammar = &tarnel::Grammar::standard();
    opts.doError = report;
    opts.warn = report;
    const PassMap passes = readChanges(changes, "", opts);
    auto found = passes.find(pass);
    if (found == passes.end() && pass != "default") {
        fmt::print(stderr, "{}: {} has no pass {}\n", Program, changes, pass);
        return 1;
    }
    const ChangeList none;
    const ChangeList& list = found == passes.end() ? none : found->second;

    auto change = [&list](Job& j) {
        auto note = [&](const std::string& msg) { j.msgs.emplace_back(true, msg); };
        try {
            j.result = runChanges(forbook(list, *j.book, *j.text), j.book, std::move(j.text), note);
        } catch (...) {
            j.msgs.emplace_back(false, failure(j.input));
        }
        j.text.reset();
    };
    auto work = [&] {
        std::unique_lock lock(mu);
        for (;;) {
            queued.wait(lock, [&] { return closing || !waiting.empty(); });
            if (waiting.empty()) return;
            Job* j = waiting.front();
            waiting.pop_front();
            lock.unlock();
            change(*j);
            lock.lock();
            j->done = true;
            ready.notify_all();
        }
    };
    const size_t threads = std::min<size_t>({usablecores(), 8, inputs.size()});
    std::vector<std::thread> workers;
    if (threads > 1)
        for (size_t i = 0; i < threads; ++i) workers.emplace_back(work);
    auto stop = [&] {
        {
            std::lock_guard lock(mu);
            closing = true;
            waiting.clear();
        }
        queued.notify_all();
        for (auto& t : workers) t.join();
    };

    // Books are read here, in input order.
    auto prepare = [&](Job& j) {
        try {
            std::string text = readbook(j.input, encoding);
            j.book = bookcode(text);
            if (!j.book) {
                j.msgs.emplace_back(false, fmt::format("{}: {} has no \\id line naming its book", Program, j.input));
                return false;
            }
            j.text = std::move(text);
            return true;
        } catch (...) {
            j.msgs.emplace_back(false, failure(j.input));
        }
        return false;
    };

    // A book in the output folder may be what an earlier book writes: it is read only after
    // the books before it are written, as when the books are changed one by one.
    std::vector<bool> afterwrites(inputs.size());
    if (todir)
        for (size_t k = 0; k < inputs.size(); ++k) {
            std::error_code ec;
            fs::path dir = fs::path(inputs[k]).parent_path();
            afterwrites[k] = fs::equivalent(dir.empty() ? fs::path(".") : dir, out, ec) && !ec;
        }

    int status = 0;
    // Books read ahead of the one being written, so that the workers always have work.
    const size_t ahead = 4 * threads;
    size_t next = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
        for (; next < jobs.size() && next < i + ahead && (next == i || !afterwrites[next]); ++next) {
            Job& j = jobs[next];
            j.input = inputs[next];
            if (!prepare(j) || workers.empty()) {
                j.done = true;
                continue;
            }
            {
                std::lock_guard lock(mu);
                waiting.push_back(&j);
            }
            queued.notify_one();
        }
        Job& j = jobs[i];
        if (workers.empty() && j.text) change(j);
        {
            std::unique_lock lock(mu);
            ready.wait(lock, [&] { return j.done; });
        }
        for (const auto& [isreport, msg] : j.msgs) {
            if (isreport)
                report(msg);
            else {
                fmt::print(stderr, "{}\n", msg);
                status = 1;
            }
        }
        if (!j.result) continue;
        try {
            const std::string target =
                out.empty() ? "-" : todir ? (fs::path(out) / fs::path(j.input).filename()).string() : out;
            if (!replaceinput && folvane::cli::samefile(j.input, target)) {
                fmt::print(stderr, "{}: {}\n", Program, folvane::cli::replacesinput(j.input));
                status = 1;
            } else {
                folvane::utils::writeoutput(target, *j.result);
                folvane::cli::wrote(Program, target);
            }
        } catch (const folvane::Error& e) {
            fmt::print(stderr, "{}: {}\n", Program, e.what());
            status = 1;
        }
        j = Job{};
    }
    stop();
    return broken ? 1 : status;
}
