/*
 * Checks that a write that cannot succeed comes back as an error the caller can read instead of
 * ending the process by a signal. Each step runs in a child process that first calls
 * ignore_write_signals, so the size limit it sets and the signals it ignores stay out of the test
 * process. The parent then compares the text the child sent back, and for the file test also looks
 * at the directory the child left.
 */
#include "core/base/write_signals.h"

#include "core/base/atomic_file.h"
#include "core/base/posix/posix_io.h"
#include "core/base/traffic.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

// What a step said when it ran in a child process set up as the program sets itself up: "done"
// or its error text; or how the child ended when the step ended it.
std::string said_in_child(const std::function<std::string()>& step)
{
    const ChildRun run = run_in_child([&step] {
        ignore_write_signals();
        return step();
    });
    if (run.pipe_failed)
        return "no pipe";
    // Looked at before the exit code, so a write signal that is not ignored shows as its number in
    // the failed comparison and not as a plain failure.
    if (WIFSIGNALED(run.status))
        return "ended by signal " + std::to_string(WTERMSIG(run.status));
    if (!run.exited_with(0))
        return "the child failed";
    return run.said;
}

std::string file_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class WriteSignalsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/brelto-base-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        _dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(_dir, ignored);
    }

    fs::path _dir;
};

} // namespace

TEST_F(WriteSignalsTest, AFileOverTheSizeLimitFailsAndLeavesTheOldFile)
{
    const fs::path path = _dir / "old.txt";
    std::ofstream(path, std::ios::binary) << "the old text";
    const std::string said = said_in_child([&] {
        constexpr rlim_t limit_bytes = 4096;
        const rlimit limit{limit_bytes, limit_bytes};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        AtomicFile file;
        Result<void> outcome = file.open(path.string());
        // Three times the limit, 12288 bytes against 4096, so the data cannot fit, whichever of
        // write or commit reports it.
        const std::string text(3 * limit_bytes, 'x');
        if (outcome)
            outcome = file.write(text);
        if (outcome)
            outcome = file.commit();
        file.discard();
        return outcome ? std::string("done") : outcome.error();
    });
    EXPECT_EQ(said, "File too large");
    EXPECT_EQ(file_text(path), "the old text");
    EXPECT_EQ(std::distance(fs::directory_iterator(_dir), {}), 1); // no temporary file left
}

TEST_F(WriteSignalsTest, APipeWithoutAReaderFailsTheWrite)
{
    const std::string said = said_in_child([] {
        int ends[2];
        if (::pipe(ends) != 0)
            return std::string("no pipe");
        ::close(ends[0]);
        const bool written = write_all(ends[1], as_bytes("to nobody"));
        // Kept at once, because the close that follows may change errno.
        const int error = errno;
        ::close(ends[1]);
        return written ? std::string("done") : std::string(error == EPIPE ? "EPIPE" : "other");
    });
    EXPECT_EQ(said, "EPIPE");
}
