// Environments: how book names, chapters and verses are read and written. The plain
// `Environment` reads and writes book codes (optionally in title case) and numbers;
// `BookNamesEnvironment` reads localised book names, and any unambiguous start of
// them, from a book-names XML file and writes them at a chosen level.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnel {

class Environment {
public:
    std::string booksep = "; ";
    std::string chapsep = "; ";
    std::string versesep = ",";
    std::string cvsep = ":";
    std::string bookspace = " ";
    std::string rangemk = "-";
    std::string sep = "\u200B";
    std::string verseid = "v";
    std::string end = "end";
    bool nobook = false;
    bool nochap = false;
    bool titlecase = false;

    virtual ~Environment() = default;
    virtual std::string localbook(const std::string& code, int level = -1) const;
    virtual std::string localchapter(int n) const;
    virtual std::string localverse(int n) const;
    virtual std::string parsebook(std::string_view name) const;
    // A new environment of the same kind; `changes` sets fields on it.
    virtual std::shared_ptr<Environment> copy(
        const std::function<void(Environment&)>& changes = {}) const;

protected:
    void copyFieldsTo(Environment& e) const;
};

class BookNamesEnvironment : public Environment {
public:
    struct Names {
        std::optional<std::string> abbr, short_, long_;
    };
    BookNamesEnvironment() = default;
    explicit BookNamesEnvironment(const std::string& path);

    std::shared_ptr<std::map<std::string, Names>> booknames =
        std::make_shared<std::map<std::string, Names>>();
    std::shared_ptr<std::unordered_map<std::string, std::string>> bookstrings =
        std::make_shared<std::unordered_map<std::string, std::string>>();
    int level = 2;

    void readBookNames(const std::string& path);
    void addBookName(const std::string& code, const std::optional<std::string>& abbr,
                     const std::optional<std::string>& shortname,
                     const std::optional<std::string>& longname);

    std::string localbook(const std::string& code, int level = -1) const override;
    std::string parsebook(std::string_view name) const override;
    std::shared_ptr<Environment> copy(
        const std::function<void(Environment&)>& changes = {}) const override;
};

}  // namespace tarnel
