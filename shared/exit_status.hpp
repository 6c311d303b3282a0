// Exit statuses of every program of the project, each outcome named once.
#pragma once

namespace quillmoss {

// The console programs quillmoss2 and quillmoss1.
inline constexpr int exit_completed = 0;                // every read and every write succeeded
inline constexpr int exit_ended_early = 1;              // refused, or stopped by an answer or a file
inline constexpr int exit_completed_with_failures = 2;  // went on past a failed read or write

// The companion quillmoss and python3 -m quillmoss. Every status but exit_completed comes with
// at least one line on standard error; a script tells the outcomes apart by value:
//   return members_failed ? exit_members_failed : exit_completed;
inline constexpr int exit_bad_input = 1;         // an input or option refused; nothing run
inline constexpr int exit_output_not_saved = 2;  // the results were computed but not all written
inline constexpr int exit_members_failed = 2;    // some ensemble members failed, the others ran
inline constexpr int exit_not_finite = 2;        // a run's results are not finite (kept as written)
inline constexpr int exit_untrusted = 3;         // a spin-up not converged, unstable or not finite
inline constexpr int exit_not_converged = 3;     // sampling stopped by a budget before its target
inline constexpr int exit_usage = 64;            // the command line could not be parsed (EX_USAGE)

}  // namespace quillmoss
