// A short job run with another user's identity: in a child forked from this (threaded) process
// that has become that user, so what the job creates is theirs and what they may not touch is
// refused by the kernel.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "common/process.hpp"
#include "common/result.hpp"

namespace pelbux::files {

// Runs job as identity in a child and hands back its answer (the job's text, or its error
// text; an identity that cannot be taken is an error). Without an identity the job runs here.
// The child makes only system calls and the allocations glibc keeps usable after fork, and
// leaves with _exit.
Result<std::string, std::string> as_identity(const std::optional<process::Identity>& identity,
                                             const std::function<Result<std::string, std::string>()>& job);

}  // namespace pelbux::files
