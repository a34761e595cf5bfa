// The print system (CUPS) as the conversions need it: queues by name or
// description, the user's default printer, and the jobs of a queue.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vz::transfer::cups {

struct Printer {
  std::string name;       // the queue's name
  std::string deviceUri;  // e.g. cups-pdf:/NAME; empty when the server does not say
};

// The queue of that name (CUPS compares names without regard to case) or,
// for a name that is no queue's (one with blanks cannot be), the first
// queue whose description equals it without regard to case.
std::optional<Printer> findPrinter(const std::string& nameOrDescription);

// The default printer as programs see it (the user's lpoptions first, then
// the server's); empty when there is none.
std::string defaultPrinter();

// Makes the queue the user's default (lpoptions); an empty name removes the
// user's choice so that the server's default, if any, applies again.
bool setDefaultPrinter(const std::string& name);

enum class JobState { Pending, Processing, Completed, Failed };

struct Job {
  int id = 0;
  std::string title;
  JobState state = JobState::Pending;
};

// The highest job id the server reports (0 when there are no jobs).
int lastJobId();

// The jobs of the queue with an id above afterId, oldest first.
std::vector<Job> jobsAfter(const std::string& queue, int afterId);

}  // namespace vz::transfer::cups
