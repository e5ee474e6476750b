// Helpers of the changes-engine tests: changes files written to a scratch folder and read
// back, with the messages they produce collected.
#pragma once

#include <string>
#include <vector>

#include "changes/changes.h"
#include "changes/runner.h"
#include "support/testsupport.h"

namespace changestest {

struct Read {
    folvane::changes::PassMap passes;
    std::vector<std::string> errors;    // doError
    std::vector<std::string> warnings;  // faulty lines
    const folvane::changes::ChangeList& list(const std::string& pass = "default") const {
        static const folvane::changes::ChangeList none;
        auto it = passes.find(pass);
        return it == passes.end() ? none : it->second;
    }
};

// Writes text as dir/name and reads it for book.
inline Read readText(const testsupport::ScratchDir& dir, const std::string& text,
                     const std::string& book = "GEN", folvane::changes::ReadOptions opts = {},
                     const std::string& name = "changes.txt") {
    testsupport::writefile(dir / name, text);
    Read r;
    opts.doError = [&](const std::string& m) { r.errors.push_back(m); };
    opts.warn = [&](const std::string& m) { r.warnings.push_back(m); };
    r.passes = folvane::changes::readChanges((dir / name).string(), book, opts);
    return r;
}

// The folder of this test's own fixtures.
inline std::filesystem::path fixtures() {
    return std::filesystem::path(__FILE__).parent_path() / "fixtures";
}

}  // namespace changestest
