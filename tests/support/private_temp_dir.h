// SPDX-License-Identifier: MIT
// A directory of the test program's own below the temporary directory, for
// tests that hand files to an outside program (srec_cat). Fixed names in a
// shared /tmp collide with another user's or another build tree's run, and
// a file that one left behind is one that nobody else may replace in a
// sticky /tmp: the directory has a random name, and it is removed with
// everything in it when the program ends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

class PrivateTempDir {
   public:
    PrivateTempDir() {
        std::random_device random;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) /
                                              ("statichex-test-" + std::to_string(random()));
            std::error_code error;
            if (std::filesystem::create_directory(dir, error)) path_ = dir;
        }
    }
    ~PrivateTempDir() {
        std::error_code error;
        if (!path_.empty()) std::filesystem::remove_all(path_, error);
    }
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;

    // NAME inside the directory; the directory itself for an empty NAME.
    // Empty when no directory could be made.
    std::string file(const std::string& name) const {
        return path_.empty() ? std::string() : (path_ / name).string();
    }

    // The program's one directory, made on first use.
    static const PrivateTempDir& get() {
        static const PrivateTempDir dir;
        return dir;
    }

   private:
    std::filesystem::path path_;
};
