#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

// A fresh, empty working directory for one test; the old one comes back afterwards. The window
// reads and writes its settings file in the working directory.
class TempWorkdir {
public:
    TempWorkdir() : _previous(std::filesystem::current_path())
    {
        char pattern[] = "/tmp/brelto-test-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        _path = pattern;
        std::filesystem::current_path(_path);
    }
    ~TempWorkdir()
    {
        std::error_code ignored;
        std::filesystem::current_path(_previous, ignored);
        std::filesystem::remove_all(_path, ignored);
    }
    TempWorkdir(const TempWorkdir&) = delete;
    TempWorkdir& operator=(const TempWorkdir&) = delete;

    const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _previous;
    std::filesystem::path _path;
};
