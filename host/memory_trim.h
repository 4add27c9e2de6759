// Giving freed memory back to the system. The allocator keeps what a thread frees for reuse
// in that thread's arena, so a thousand sessions that went idle (their connections' caches
// released) or closed would leave the process as large as at their peak. A trim walks every
// arena, which is too slow to run for each session: one thread of the process trims once the
// frees have settled, while a burst of them goes on at most once a second.
#pragma once

#include <vector>

namespace norvane {

// Starts the thread that trims, once for the process (the host calls it as it starts). When
// the system refuses a thread, nothing is trimmed until a later call starts it.
void StartMemoryTrimmer() noexcept;

// A session freed a fair amount of memory (went idle, or ended): a trim follows, once the
// thread runs.
void MemoryFreed() noexcept;
// The same for a session going idle, whose thread hands over the blocks its allocator kept
// for it (platform::TakeThreadCachedBlocks): they are freed on the trimming thread before the
// trim, or here when that thread does not run.
void MemoryFreed(std::vector<void*> blocks) noexcept;

}  // namespace norvane
