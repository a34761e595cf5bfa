/*
 * Talks to the CUPS server through libcups. Each public call opens a connection of its own and
 * holds the arrays that libcups hands back in small owning wrappers. findPrinter, defaultPrinter
 * and setDefaultPrinter work on destinations, while lastJobId and jobsAfter work on jobs, whose
 * states are folded into four. A connection that failed yields empty lists, so callers see no
 * printer or no jobs rather than an error.
 */
#include "transfer/convert/print_system.h"

#include <cups/cups.h>
#include <strings.h>

#include <algorithm>
#include <span>

namespace vz::transfer::cups {
namespace {

// The connect wait in milliseconds (30 s); the connection itself is opened as blocking (the
// argument 1 before it).
constexpr int kConnectMilliseconds = 30000;

// A connection of the call's own to the server, closed with it: libcups
// keeps its default connection in per-thread data that a host unloading
// the library would lose.
class Connection {
 public:
  Connection()
      : http_(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectMilliseconds,
                           nullptr)) {}
  ~Connection() { httpClose(http_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  http_t* get() const { return http_; }
  explicit operator bool() const { return http_ != nullptr; }

 private:
  http_t* http_;
};

// The destinations of one cupsGetDests2 call, freed with it.
class DestList {
 public:
  // Members are initialised in declaration order, so dests_ is already nullptr when count_'s
  // initialiser has cupsGetDests2 fill it.
  explicit DestList(http_t* http) : count_(http != nullptr ? cupsGetDests2(http, &dests_) : 0) {}
  ~DestList() { cupsFreeDests(count_, dests_); }
  DestList(const DestList&) = delete;
  DestList& operator=(const DestList&) = delete;

  // A negative count from a failed call is clamped, giving an empty span.
  std::span<cups_dest_t> all() { return {dests_, static_cast<std::size_t>(std::max(count_, 0))}; }
  int count() const { return count_; }
  cups_dest_t* data() { return dests_; }

 private:
  cups_dest_t* dests_ = nullptr;
  int count_ = 0;
};

class JobList {
 public:
  JobList(http_t* http, const char* queue, int which)
      : count_(http != nullptr ? cupsGetJobs2(http, &jobs_, queue, 0, which) : 0) {}
  ~JobList() { cupsFreeJobs(count_, jobs_); }
  JobList(const JobList&) = delete;
  JobList& operator=(const JobList&) = delete;

  std::span<cups_job_t> all() { return {jobs_, static_cast<std::size_t>(std::max(count_, 0))}; }

 private:
  cups_job_t* jobs_ = nullptr;
  int count_ = 0;
};

// A null string, such as an absent option, never matches.
bool sameText(const char* a, const std::string& b) { return a != nullptr && ::strcasecmp(a, b.c_str()) == 0; }

Printer printerOf(const cups_dest_t& dest) {
  const char* uri = cupsGetOption("device-uri", dest.num_options, dest.options);
  return {dest.name, uri != nullptr ? uri : ""};
}

// A held job counts as pending and a stopped one as processing, so waiters keep waiting; canceled,
// aborted and any other state count as Failed.
JobState stateOf(ipp_jstate_t state) {
  switch (state) {
    case IPP_JSTATE_PENDING:
    case IPP_JSTATE_HELD:
      return JobState::Pending;
    case IPP_JSTATE_PROCESSING:
    case IPP_JSTATE_STOPPED:
      return JobState::Processing;
    case IPP_JSTATE_COMPLETED:
      return JobState::Completed;
    default:
      return JobState::Failed;
  }
}

}  // namespace

std::optional<Printer> findPrinter(const std::string& nameOrDescription) {
  if (nameOrDescription.empty()) return std::nullopt;
  const Connection server;
  DestList dests(server.get());
  // Instances are skipped so that only whole queues match. Names are tried across all queues
  // before any description, so a queue named X wins over another one described as X.
  for (const cups_dest_t& dest : dests.all())
    if (dest.instance == nullptr && sameText(dest.name, nameOrDescription)) return printerOf(dest);
  for (const cups_dest_t& dest : dests.all())
    if (dest.instance == nullptr &&
        sameText(cupsGetOption("printer-info", dest.num_options, dest.options), nameOrDescription))
      return printerOf(dest);
  return std::nullopt;
}

std::string defaultPrinter() {
  const Connection server;
  if (!server) return {};
  // Passing no name asks for the default destination.
  cups_dest_t* dest = cupsGetNamedDest(server.get(), nullptr, nullptr);
  if (dest == nullptr) return {};
  std::string name = dest->name;
  cupsFreeDests(1, dest);
  return name;
}

bool setDefaultPrinter(const std::string& name) {
  const Connection server;
  if (!server) return false;
  DestList dests(server.get());
  // An empty name matches no queue, so the loop clears every is_default, and it still counts as
  // found.
  bool found = name.empty();
  for (cups_dest_t& dest : dests.all()) {
    const bool chosen = dest.instance == nullptr && sameText(dest.name, name);
    dest.is_default = chosen ? 1 : 0;
    found = found || chosen;
  }
  if (!found) return false;
  // The whole list is written back with the new default flags.
  return cupsSetDests2(server.get(), dests.count(), dests.data()) == 0;
}

int lastJobId() {
  const Connection server;
  // Covering every queue makes the mark the highest id on the whole server.
  JobList jobs(server.get(), nullptr, CUPS_WHICHJOBS_ALL);
  int last = 0;
  for (const cups_job_t& job : jobs.all()) last = std::max(last, job.id);
  return last;
}

std::vector<Job> jobsAfter(const std::string& queue, int afterId) {
  const Connection server;
  JobList jobs(server.get(), queue.c_str(), CUPS_WHICHJOBS_ALL);
  std::vector<Job> found;
  for (const cups_job_t& job : jobs.all())
    if (job.id > afterId) found.push_back({job.id, job.title != nullptr ? job.title : "", stateOf(job.state)});
  // Ascending ids put the oldest job first for findJob.
  std::sort(found.begin(), found.end(), [](const Job& a, const Job& b) { return a.id < b.id; });
  return found;
}

}  // namespace vz::transfer::cups
