/*
 * Swaps in a terminate handler that prints the pending exception's message to standard error and
 * exits with status 1, until the previous handler is put back.
 */
#include "EarlyFailure.h"

#include <unistd.h>

#include <cstring>
#include <exception>
#include <new>

namespace {

std::terminate_handler previousHandler = nullptr;

void say(const char* text)
{
    const size_t length = std::strlen(text);
    // write may take only part of the text, so the rest is offered again; an error gives up
    // silently.
    for (size_t done = 0; done < length;) {
        const ssize_t n = write(STDERR_FILENO, text + done, length - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

[[noreturn]] void reportAndExit()
{
    say("record: can't start: ");
    try {
        const std::exception_ptr failure = std::current_exception();
        if (failure) {
            // Rethrowing lets the catch clauses below sort the failure by type; bad_alloc comes
            // first because it derives from std::exception.
            std::rethrow_exception(failure);
        }
        say("ended before main");
    } catch (const std::bad_alloc& anError) {
        say("not enough memory for the ring buffer (");
        say(anError.what());
        say(")");
    } catch (const std::exception& anError) {
        say(anError.what());
    } catch (...) {
        say("unknown failure");
    }
    say("\n");
    // No static destructors: the objects they would tear down were never
    // completed.
    _exit(1);
}

} // namespace

bool ReportEarlyFailures()
{
    previousHandler = std::set_terminate(reportAndExit);
    return true;
}

void EndEarlyFailureReports()
{
    std::set_terminate(previousHandler);
}
