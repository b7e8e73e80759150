#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>

// What a step said when it ran in a forked child, and how the child ended. The step returns the
// text to pass back and may end the child itself with _exit(); a child that returns from it exits
// with 0.
struct ChildRun {
    std::string said;
    int status = 0; // as waitpid() gives it
    bool pipe_failed = false;

    bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

template <typename Step> ChildRun run_in_child(Step&& step)
{
    ChildRun run;
    int result_pipe[2];
    if (::pipe(result_pipe) != 0) {
        run.pipe_failed = true;
        return run;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(result_pipe[0]);
        const std::string said = std::forward<Step>(step)();
        (void)!::write(result_pipe[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(result_pipe[1]);
    char buffer[256];
    for (ssize_t got; (got = ::read(result_pipe[0], buffer, sizeof buffer)) > 0;)
        run.said.append(buffer, static_cast<std::size_t>(got));
    ::close(result_pipe[0]);
    ::waitpid(child, &run.status, 0);
    return run;
}
