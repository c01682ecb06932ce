// An exception that escapes the construction of the process-wide objects
// (the ring buffer's 128 MiB not to be had, say) happens before main can
// catch anything and would end the process through std::terminate with an
// abort. This turns it into one line on standard error and status 1.
#ifndef EARLY_FAILURE_H
#define EARLY_FAILURE_H

// Installs the report; called from the initialiser of an object defined
// before the first process-wide object. Returns true.
bool ReportEarlyFailures();
// Puts the previous terminate handler back once main runs.
void EndEarlyFailureReports();

#endif
