/*
 * Checks that numeric levels become spdlog levels, and that loggers fetched by name are shared and
 * follow a later switch to a log file. The second test changes logging state that outlives it, so
 * its steps depend on their order: choose the file, lower the level, log, flush, then read.
 */
#include "utils/logging.h"

#include <gtest/gtest.h>

#include "support/testsupport.h"

using namespace folvane::utils;

TEST(Logging, LevelsBelowDebugMapToTrace) {
    struct Case { int number; spdlog::level::level_enum level; };
    const Case cases[] = {{5, spdlog::level::trace}, {7, spdlog::level::trace},
                          {10, spdlog::level::debug}, {20, spdlog::level::info},
                          {30, spdlog::level::warn}, {40, spdlog::level::err},
                          {50, spdlog::level::critical}};
    for (const auto& c : cases) EXPECT_EQ(levelfromnumber(c.number), c.level) << c.number;
}

TEST(Logging, NamedLoggersAreSharedAndWriteToTheChosenFile) {
    testsupport::ScratchDir dir;
    auto a = logger("pdfobj");
    EXPECT_EQ(a, logger("pdfobj"));
    EXPECT_NE(a, logger("procpdf"));
    logtofile((dir / "log.txt").string());
    setloglevel(spdlog::level::debug);
    logger("pdfobj")->debug("merged {} pages", 3);
    logger("late")->info("created after the switch");
    // Messages may still sit in a buffer, so the file is read only after this flush.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    auto text = testsupport::readfile(dir / "log.txt");
    EXPECT_NE(text.find("merged 3 pages"), std::string::npos);
    EXPECT_NE(text.find("created after the switch"), std::string::npos);
    setloglevel(spdlog::level::warn);
}
