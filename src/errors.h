// The exception kinds that the libraries raise. Each carries its message text;
// a program's main() turns them into a line on standard error and a failure status.
#pragma once

#include <stdexcept>
#include <string>

namespace folvane {

// Base of every error the libraries raise on purpose.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ValueError : public Error { public: using Error::Error; };
class SyntaxError : public Error { public: using Error::Error; };
class OverflowError : public Error { public: using Error::Error; };
class TypeError : public Error { public: using Error::Error; };
class IndexError : public Error { public: using Error::Error; };
class FileNotFoundError : public Error { public: using Error::Error; };
class TimeoutError : public Error { public: using Error::Error; };

}  // namespace folvane

#include <functional>
#include <optional>

namespace folvane {

// Options of an error report, as the window's error dialog takes them.
struct ErrorOptions {
    std::string secondary;                      // secondary text, may be empty
    std::optional<std::string> title;           // dialog title; nothing for the default
    bool copy2clip = false;                     // put a report on the clipboard
    bool show = true;                           // show a dialog (else print to stdout)
    std::optional<std::string> who;             // recipient; nothing for the support address
    bool dolog = true;                          // log the call stack at debug level
    int autoclose = 30;                         // seconds before the dialog closes itself; 0 never
};

// The shape of the error reporter that a window hands to the libraries it drives
// (the press driver, the visual diff). Libraries never depend on GTK for it.
using ErrorReporter = std::function<void(const std::string& text, const ErrorOptions& options)>;

}  // namespace folvane
